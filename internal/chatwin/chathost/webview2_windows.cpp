#include "internal/chatwin/chathost/webview2_windows.h"

#include <objbase.h>

#include <atomic>
#include <memory>
#include <utility>

#include "internal/win/error_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/registry_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::chathost::webview2 {

namespace {

// A COM object of the program's own that answers IUnknown and one interface.
template <class Iface>
class comObject : public Iface {
 public:
  explicit comObject(const GUID& iid) : iid_(iid) {}
  // After the interface's own slots, so the COM layout stays as it is.
  virtual ~comObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  const GUID iid_;
  std::atomic<ULONG> refs_{1};
};

// One that answers its interface's Invoke with a function.
template <class Iface, class Fn>
class handler : public comObject<Iface> {
 public:
  handler(const GUID& iid, Fn fn) : comObject<Iface>(iid), fn_(std::move(fn)) {}

 protected:
  template <class... A>
  HRESULT call(A... a) {
    return fn_(a...);
  }

 private:
  Fn fn_;
};

template <class Fn>
struct environmentDone final : handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Fn> {
  using handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Fn>::handler;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT r, ICoreWebView2Environment* e) override { return this->call(r, e); }
};
template <class Fn>
struct controllerDone final : handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Fn> {
  using handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Fn>::handler;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT r, ICoreWebView2Controller* c) override { return this->call(r, c); }
};
template <class Fn>
struct messageReceived final : handler<ICoreWebView2WebMessageReceivedEventHandler, Fn> {
  using handler<ICoreWebView2WebMessageReceivedEventHandler, Fn>::handler;
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* s, ICoreWebView2WebMessageReceivedEventArgs* a) override {
    return this->call(s, a);
  }
};
template <class Fn>
struct scriptDone final : handler<ICoreWebView2ExecuteScriptCompletedHandler, Fn> {
  using handler<ICoreWebView2ExecuteScriptCompletedHandler, Fn>::handler;
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT r, LPCWSTR j) override { return this->call(r, j); }
};

// A text a COM call handed over, freed with CoTaskMemFree.
std::string takeText(LPWSTR p) {
  std::string s = win::ToUTF8(p);
  CoTaskMemFree(p);
  return s;
}

LPWSTR copyText(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
  return p;
}

// The environment options the runtime's own library expects: only the version
// of the runtime the program was found to work with is given.
class environmentOptions final : public comObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit environmentOptions(std::wstring version) : comObject(kIIDEnvironmentOptions), version_(std::move(version)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return give(v, L""); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return give(v, L""); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return give(v, version_); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

 private:
  static HRESULT give(LPWSTR* v, const std::wstring& s) {
    if (!v) return E_POINTER;
    *v = copyText(s);
    return *v ? S_OK : E_OUTOFMEMORY;
  }
  std::wstring version_;
};

// The exports: the system loader's, and the runtime library's own.
using createWithOptions = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder,
                                                   ICoreWebView2EnvironmentOptions* options,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using availableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);
// Not in the public reference: its shape (whether to check for a running
// instance, the runtime kind, 0 for an installed one, the user data folder,
// the options and the handler) is the one public reimplementations of the
// loader call.
using createInternal = HRESULT(STDAPICALLTYPE*)(bool checkRunning, int runtimeType, PCWSTR userDataFolder,
                                                IUnknown* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

HMODULE systemLoader() { return win::SystemModule(L"WebView2Loader.dll"); }

constexpr wchar_t kClientKey[] = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace

base::Result<runtimeInstall> findInstall() {
  struct place {
    HKEY root;
    std::wstring key;
    REGSAM view;
  };
  // The machine-wide install registers in the 32-bit view, a per-user one under
  // the user's own key.
  const place places[] = {
      {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + kClientKey, KEY_WOW64_32KEY},
      {HKEY_CURRENT_USER, std::wstring(L"Software\\") + kClientKey, 0},
  };
  for (const place& p : places) {
    runtimeInstall in{win::RegistryString(p.root, p.key.c_str(), L"pv", p.view),
                      win::RegistryString(p.root, p.key.c_str(), L"location", p.view)};
    if (in.version.empty() || in.version == L"0.0.0.0") continue;
    if (in.folder.empty()) {
      // Older registrations name no folder: the runtime's standard one.
      wchar_t buf[MAX_PATH];
      const DWORD n = GetEnvironmentVariableW(L"ProgramFiles(x86)", buf, MAX_PATH);
      if (n == 0 || n >= MAX_PATH) continue;
      in.folder = std::wstring(buf, n) + L"\\Microsoft\\EdgeWebView\\Application";
    }
    return in;
  }
  return base::Fail(base::NewError("no WebView2 runtime registered"));
}

std::wstring runtimeLibrary(const runtimeInstall& install) {
  return install.folder + L"\\" + install.version + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

base::Result<std::string> RuntimeVersion() {
  if (auto available =
          win::Procedure<availableVersion>(systemLoader(), "GetAvailableCoreWebView2BrowserVersionString")) {
    LPWSTR v = nullptr;
    if (HRESULT hr = available(nullptr, &v); FAILED(hr)) {
      return base::Fail(win::HResultFailure("GetAvailableCoreWebView2BrowserVersionString", hr));
    }
    return takeText(v);
  }
  auto install = findInstall();
  if (!install) return base::Fail(install.error());
  if (GetFileAttributesW(runtimeLibrary(*install).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return base::Fail(base::NewError("the WebView2 runtime's library is missing"));
  }
  return win::ToUTF8(install->version);
}

WebView::~WebView() {
  if (view_) view_->remove_WebMessageReceived(messageToken_);
  if (controller_) controller_->Close();
}

base::Error WebView::Embed(HWND parent, const std::wstring& userDataFolder,
                           std::function<void(std::string)> onMessage) {
  // Shared with the handlers, which could outlive this call if the loop ended first.
  struct progress {
    HRESULT failure = S_OK;
    bool done = false;
    win::ComPtr<ICoreWebView2Environment> env;
    win::ComPtr<ICoreWebView2Controller> controller;
    void finish(HRESULT hr) {
      if (FAILED(hr) && SUCCEEDED(failure)) failure = hr;
      done = true;
    }
  };
  auto st = std::make_shared<progress>();
  auto onController = [st](HRESULT hr, ICoreWebView2Controller* c) -> HRESULT {
    if (SUCCEEDED(hr) && c) st->controller = win::ComPtr<ICoreWebView2Controller>(c);
    st->finish(SUCCEEDED(hr) && !c ? E_FAIL : hr);
    return S_OK;
  };
  auto onEnvironment = [st, parent, onController](HRESULT hr, ICoreWebView2Environment* e) -> HRESULT {
    if (FAILED(hr) || !e) {
      st->finish(FAILED(hr) ? hr : E_FAIL);
      return S_OK;
    }
    st->env = win::ComPtr<ICoreWebView2Environment>(e);
    auto* h = new controllerDone<decltype(onController)>(kIIDControllerCompleted, onController);
    const HRESULT r = e->CreateCoreWebView2Controller(parent, h);
    h->Release();
    if (FAILED(r)) st->finish(r);
    return S_OK;
  };
  auto* h = new environmentDone<decltype(onEnvironment)>(kIIDEnvironmentCompleted, onEnvironment);
  HRESULT started;
  if (auto create = win::Procedure<createWithOptions>(systemLoader(), "CreateCoreWebView2EnvironmentWithOptions")) {
    started = create(nullptr, userDataFolder.c_str(), nullptr, h);
  } else if (auto install = findInstall()) {
    HMODULE lib = LoadLibraryExW(runtimeLibrary(*install).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    auto internal = win::Procedure<createInternal>(lib, "CreateWebViewEnvironmentWithOptionsInternal");
    if (internal) {
      auto* options = new environmentOptions(install->version);
      started = internal(true, 0, userDataFolder.c_str(), options, h);
      options->Release();
    } else {
      started = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
  } else {
    started = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  h->Release();
  if (FAILED(started)) return win::HResultFailure("WebView2 environment", started);

  // The handlers run from this thread's messages.
  MSG m;
  while (!st->done && GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (!st->done) return base::NewError("the message loop ended before the web view was made");
  if (FAILED(st->failure)) return win::HResultFailure("WebView2 controller", st->failure);
  env_ = st->env;
  controller_ = st->controller;

  if (HRESULT hr = controller_->get_CoreWebView2(view_.Put()); FAILED(hr) || !view_) {
    controller_.Reset();
    return win::HResultFailure("get_CoreWebView2", FAILED(hr) ? hr : E_FAIL);
  }
  auto onWebMessage = [onMessage = std::move(onMessage)](ICoreWebView2*,
                                                         ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
    LPWSTR text = nullptr;
    // A message that is not a string is not one of the page's.
    if (args && SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) onMessage(takeText(text));
    return S_OK;
  };
  auto* mh = new messageReceived<decltype(onWebMessage)>(kIIDWebMessageReceived, std::move(onWebMessage));
  view_->add_WebMessageReceived(mh, &messageToken_);
  mh->Release();
  return {};
}

void WebView::DisableExtras() {
  if (!view_) return;
  win::ComPtr<ICoreWebView2Settings> s;
  if (FAILED(view_->get_Settings(s.Put())) || !s) return;
  s->put_AreDefaultContextMenusEnabled(FALSE);
  s->put_AreDevToolsEnabled(FALSE);
  s->put_IsZoomControlEnabled(FALSE);
  s->put_IsStatusBarEnabled(FALSE);
  s->put_AreDefaultScriptDialogsEnabled(FALSE);
  s->put_AreHostObjectsAllowed(FALSE);
  s->put_IsBuiltInErrorPageEnabled(FALSE);
  win::ComPtr<ICoreWebView2Settings3> s3;
  if (SUCCEEDED(s->QueryInterface(kIIDSettings3, s3.PutVoid())) && s3) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
}

void WebView::SetBackground(BYTE r, BYTE g, BYTE b) {
  if (!controller_) return;
  win::ComPtr<ICoreWebView2Controller2> c2;
  if (SUCCEEDED(controller_->QueryInterface(kIIDController2, c2.PutVoid())) && c2) {
    c2->put_DefaultBackgroundColor(Color{255, r, g, b});
  }
}

void WebView::Resize(const RECT& bounds) {
  if (controller_) controller_->put_Bounds(bounds);
}

void WebView::SetVisible(bool visible) {
  if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void WebView::Focus() {
  if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
}

void WebView::ParentMoved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

void WebView::NavigateToString(std::string_view html) {
  if (view_) view_->NavigateToString(win::ToWide(html).c_str());
}

void WebView::Execute(std::string_view script) {
  if (!view_) return;
  auto ignore = [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; };
  auto* h = new scriptDone<decltype(ignore)>(kIIDExecuteScriptCompleted, ignore);
  view_->ExecuteScript(win::ToWide(script).c_str(), h);
  h->Release();
}

}  // namespace fernlight::chathost::webview2
