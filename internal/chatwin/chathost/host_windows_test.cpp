// The chat host under Wine, which has no WebView2 runtime: the loader's search
// and the registration it reads, and the run that reports the chat unavailable.
#include <gtest/gtest.h>

#include "internal/chatwin/chathost/host.h"
#include "internal/chatwin/chathost/webview2_windows.h"
#include "internal/chatwin/fake_host_child.h"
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
  in.Write("{\"show\":true}\n");
  EXPECT_EQ(chathost::Run(in, out, "C:\\Temp\\VarnaskFernlightChat-1"), 3);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{
                R"({"event":"unavailable","reason":"the Microsoft Edge WebView2 runtime is not installed"})"});
  EXPECT_EQ(FindWindowW(L"TovraneSessionChatWeb", nullptr), nullptr);
}

}  // namespace
}  // namespace fernlight::chathost
