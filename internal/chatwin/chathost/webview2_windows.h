// The program's own binding of Microsoft Edge WebView2: the few COM interfaces it
// calls, declared here from the public API reference (interface IDs and the order
// of their methods), and the loader that finds the runtime. No SDK header or
// Microsoft binary is used: the loader is the system's WebView2Loader.dll when
// there is one, else the runtime's own library found where the runtime's
// installer registers it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/win/com_windows.h"

namespace fernlight::chathost::webview2 {

struct EventRegistrationToken {
  __int64 value;
};
struct Color {
  BYTE A, R, G, B;
};
inline constexpr int kMoveFocusProgrammatic = 0;

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Each interface lists its methods in vtable order; slots the program never
// calls are kept as placeholders so that the ones it calls sit where they must.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) = 0;
};
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* created) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* created) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR resultAsJson) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // CreateWebResourceResponse, get_BrowserVersionString, add_/remove_NewBrowserVersionAvailable follow.
};

struct ICoreWebView2EnvironmentOptions : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) = 0;
};
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color) = 0;
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  // add_/remove_ of NavigationStarting, ContentLoading, SourceChanged, HistoryChanged,
  // NavigationCompleted, FrameNavigationStarting, FrameNavigationCompleted,
  // ScriptDialogOpening, PermissionRequested and ProcessFailed; then
  // AddScriptToExecuteOnDocumentCreated and RemoveScriptToExecuteOnDocumentCreated.
  virtual HRESULT STDMETHODCALLTYPE unused7() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused8() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused9() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused10() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused11() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused12() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused13() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused14() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused15() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused16() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused17() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused18() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused19() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused20() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused21() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused22() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused23() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused24() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused25() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused26() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused27() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused28() = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) = 0;
  // CapturePreview, Reload, PostWebMessageAsJson, PostWebMessageAsString.
  virtual HRESULT STDMETHODCALLTYPE unused30() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused31() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused32() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused33() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                           EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;
};

// Interface IDs from the public reference.
inline constexpr GUID kIIDController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID kIIDSettings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr GUID kIIDEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIIDControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIIDWebMessageReceived = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIIDExecuteScriptCompleted = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr GUID kIIDEnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};

// Where the runtime is, as its installer registers it: the version (the "pv"
// value) and the folder that holds one subfolder per version ("location").
struct runtimeInstall {
  std::wstring version;
  std::wstring folder;
};
// The registration of the runtime under the EdgeUpdate client key of the
// machine, else of the user; none when missing or "0.0.0.0".
base::Result<runtimeInstall> findInstall();
// The runtime library of an install: FOLDER\VERSION\EBWebView\x64\EmbeddedBrowserWebView.dll.
std::wstring runtimeLibrary(const runtimeInstall& install);

// The installed runtime's version, through the system's loader when there is
// one, else the registration; an error when there is no runtime.
base::Result<std::string> RuntimeVersion();

// One web view inside a window: the environment (with its user data folder) and
// the controller. Everything runs on the thread that made it, a COM
// single-threaded apartment.
class WebView {
 public:
  WebView() = default;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  ~WebView();

  // Makes both inside parent, pumping the thread's messages until they exist or
  // failed. onMessage receives each message the page posts, as text.
  base::Error Embed(HWND parent, const std::wstring& userDataFolder, std::function<void(std::string)> onMessage);
  bool Ready() const { return bool(controller_); }

  // The settings the chat switches off, in their order.
  void DisableExtras();
  // The colour shown before the page paints (needs the second controller interface).
  void SetBackground(BYTE r, BYTE g, BYTE b);
  void Resize(const RECT& bounds);
  void SetVisible(bool visible);
  void Focus();
  void ParentMoved();
  void NavigateToString(std::string_view html);
  // Runs script without waiting for its result.
  void Execute(std::string_view script);

 private:
  win::ComPtr<ICoreWebView2Environment> env_;
  win::ComPtr<ICoreWebView2Controller> controller_;
  win::ComPtr<ICoreWebView2> view_;
  EventRegistrationToken messageToken_{};
};

}  // namespace fernlight::chathost::webview2
