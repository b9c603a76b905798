#include "internal/screen/com_result.h"

#include <gtest/gtest.h>

namespace fernlight::screen {
namespace {

TEST(HResult, NamesAndHexadecimal) {
  struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0x80070005, "E_ACCESSDENIED"},
      {0x887A0004, "DXGI_ERROR_UNSUPPORTED"},
      {0x887A0022, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
      {0x887A0026, "DXGI_ERROR_ACCESS_LOST"},
      {0x887A0027, "DXGI_ERROR_WAIT_TIMEOUT"},
      {0x887A0028, "DXGI_ERROR_SESSION_DISCONNECTED"},
      {0xC00D6D61, "MF_E_TRANSFORM_STREAM_CHANGE"},
      {0xC00D6D72, "MF_E_TRANSFORM_NEED_MORE_INPUT"},
      {0x80004002, "HRESULT 0x80004002"},
      {0x00000001, "HRESULT 0x00000001"},  // leading zeros kept
      {0x887a0001, "HRESULT 0x887A0001"},  // upper case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hresultText(c.code), c.text);
    EXPECT_EQ(hresultFailure(c.code).Text(), c.text);
  }
}

TEST(HResult, CodeStaysReachableThroughWrapping) {
  const base::Error err = hresultFailure("DuplicateOutput", kEAccessDenied);
  EXPECT_EQ(err.Text(), "DuplicateOutput: E_ACCESSDENIED");
  const auto* h = err.As<hresult>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Code(), kEAccessDenied);
  EXPECT_TRUE(hresultFailed(kEAccessDenied));
  EXPECT_FALSE(hresultFailed(0));
  EXPECT_FALSE(hresultFailed(1));  // S_FALSE
}

TEST(DesktopProbe, NameAndOpenFailure) {
  EXPECT_EQ(desktopForName("Default"), DesktopNormal);
  EXPECT_EQ(desktopForName("default"), DesktopNormal);
  EXPECT_EQ(desktopForName("DEFAULT"), DesktopNormal);
  EXPECT_EQ(desktopForName("Winlogon"), DesktopSecure);
  EXPECT_EQ(desktopForName("Default2"), DesktopSecure);
  EXPECT_EQ(desktopForName(""), DesktopSecure);
  EXPECT_EQ(desktopForName(std::nullopt), DesktopUnknown);
  EXPECT_EQ(desktopAfterOpenFailure(5), DesktopSecure);  // ERROR_ACCESS_DENIED
  EXPECT_EQ(desktopAfterOpenFailure(6), DesktopUnknown);
}

TEST(SessionConnectState, Words) {
  const char* words[] = {"active", "connected", "connect_query", "shadow", "disconnected",
                         "idle",   "listen",    "reset",         "down",   "init"};
  for (std::uint32_t v = 0; v < 10; ++v) EXPECT_EQ(sessionStateWord(v), words[v]);
  EXPECT_EQ(sessionStateWord(10), "unknown");
  EXPECT_EQ(sessionStateWord(0xFFFFFFFF), "unknown");
  EXPECT_EQ(sessionStateWord(std::nullopt), "unknown");
}

TEST(MonitorScale, FromDPI) {
  EXPECT_EQ(scaleForDPI(0, 144), 1.5);
  EXPECT_EQ(scaleForDPI(0, 96), 1.0);
  EXPECT_EQ(scaleForDPI(0, 0), 1.0);
  EXPECT_EQ(scaleForDPI(static_cast<std::int32_t>(0x80070057), 144), 1.0);
  EXPECT_EQ(scaleForDPI(1, 144), 1.0);  // any result but 0
}

}  // namespace
}  // namespace fernlight::screen
