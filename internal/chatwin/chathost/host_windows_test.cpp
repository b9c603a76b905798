// The chat host under Wine, which has no WebView2 runtime: the loader's search
// and the registration it reads, and the run that reports the chat unavailable.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "internal/chatwin/chathost/host.h"
#include "internal/chatwin/chathost/webview2_windows.h"
#include "internal/chatwin/fake_host_child.h"
#include "internal/chatwin/window.h"
#include "internal/win/text_windows.h"

namespace fernlight::chathost::webview2 {
namespace {

constexpr wchar_t kUserKey[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A per-user registration of the runtime for one test, gone afterwards.
struct registration {
  registration(const wchar_t* version, const wchar_t* location) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUserKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    set(k, L"pv", version);
    if (location) set(k, L"location", location);
    RegCloseKey(k);
  }
  ~registration() { RegDeleteTreeW(HKEY_CURRENT_USER, kUserKey); }
  static void set(HKEY k, const wchar_t* name, const wchar_t* v) {
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v), DWORD((wcslen(v) + 1) * sizeof(wchar_t)));
  }
};

TEST(WebView2Loader, WithoutARuntimeThereIsNoVersion) {
  auto v = RuntimeVersion();
  EXPECT_FALSE(v) << *v;
  EXPECT_FALSE(findInstall());
}

TEST(WebView2Loader, ReadsTheRuntimesRegistrationAndItsLibrarysPlace) {
  registration r(L"120.0.2210.91", L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application");
  auto in = findInstall();
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->version, L"120.0.2210.91");
  EXPECT_EQ(runtimeLibrary(*in),
            L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91\\EBWebView\\x64\\"
            L"EmbeddedBrowserWebView.dll");
  // Registered, but its library is not there: still no runtime.
  auto v = RuntimeVersion();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "the WebView2 runtime's library is missing");
}

TEST(WebView2Loader, AVersionOfZerosMeansNotInstalled) {
  registration r(L"0.0.0.0", L"C:\\x");
  EXPECT_FALSE(findInstall());
}

TEST(WebView2Loader, ARegistrationWithoutLocationUsesTheStandardFolder) {
  registration r(L"121.0.1.0", nullptr);
  auto in = findInstall();
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->folder.ends_with(L"\\Microsoft\\EdgeWebView\\Application")) << win::ToUTF8(in->folder);
}

}  // namespace
}  // namespace fernlight::chathost::webview2

namespace fernlight::chathost {
namespace {

TEST(ChatHostWindows, WithoutTheRuntimeRunWritesOneUnavailableLineAndMakesNoWindow) {
  chatwin::fakePipe in, out;
  EXPECT_FALSE(in.Write("{\"show\":true}\n"));
  EXPECT_EQ(chathost::Run(in, out, "C:\\Temp\\VarnaskFernlightChat-1"), 3);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{
                R"({"event":"unavailable","reason":"the Microsoft Edge WebView2 runtime is not installed"})"});
  EXPECT_EQ(FindWindowW(L"TovraneSessionChatWeb", nullptr), nullptr);
}

// The native surface as a journal the test can wait on.
struct nativeJournal final : chatwin::surface {
  void attention() override { add("attention"); }
  void close() override { add("close"); }
  void render(const chatwin::View& v, const std::vector<chatwin::Line>&) override {
    std::string ids;
    for (const auto& l : v.Lines) ids += (ids.empty() ? "" : ",") + std::to_string(l.ID);
    add("render " + ids);
  }
  void show() override { add("show"); }
  void typing(bool on) override { add(on ? "typing on" : "typing off"); }
  void add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entries.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entries;
};

TEST(ChatHostWindows, TheRealChildReportsUnavailableAndTheNativeSurfaceTakesTheWholeConversation) {
  const char* exe = std::getenv("FL_CHAT_HOST_EXE");
  if (!exe) GTEST_SKIP() << "FL_CHAT_HOST_EXE names no program";
  std::string program = std::string("Z:") + exe;
  for (char& c : program)
    if (c == '/') c = '\\';
  wchar_t tmp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, tmp);
  ASSERT_GT(n, 0u);
  const std::string dir =
      win::ToUTF8(std::wstring(tmp, n)) + "VarnaskFernlightChat-" + std::to_string(GetCurrentProcessId());

  auto native = std::make_shared<nativeJournal>();
  chatwin::Options o;
  o.Technician = "Ada";
  o.Host = {program, "-chat-window", dir};
  chatwin::openers with;
  with.clock = base::RealClock();
  with.native = [native](const std::shared_ptr<chatwin::window>&) -> base::Result<std::shared_ptr<chatwin::surface>> {
    native->add("open");
    return std::shared_ptr<chatwin::surface>(native);
  };
  with.web = chatwin::startWeb;
  auto w = chatwin::openWith(o, with);
  ASSERT_TRUE(w);
  (*w)->Add(chatwin::Line{"Ada", "one"});
  (*w)->Add(chatwin::Line{"Ada", "two"});
  // The child has no runtime: it says so and ends, long before the 20 s watchdog.
  ASSERT_TRUE(native->waitFor(3));
  {
    std::lock_guard lock(native->mu);
    EXPECT_EQ(native->entries, (std::vector<std::string>{"open", "render 1,2", "attention"}));
  }
  (*w)->Close();
}

}  // namespace
}  // namespace fernlight::chathost
