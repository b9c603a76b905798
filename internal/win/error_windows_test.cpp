#include "internal/win/error_windows.h"

#include <gtest/gtest.h>

#include "internal/base/system_message_windows.h"

namespace fernlight::win {
namespace {

TEST(Win32Failure, TheSystemsTextAndTheCode) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  const base::Error err = LastError("open Z:\\x");
  const std::string message = base::SystemMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(err.Text(), "open Z:\\x: " + message);
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
  const auto* w = err.As<Win32Error>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Code(), DWORD(ERROR_FILE_NOT_FOUND));

  EXPECT_EQ(Win32Failure(ERROR_ACCESS_DENIED).Text(), base::SystemMessage(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Win32Failure("op", ERROR_ACCESS_DENIED).As<Win32Error>()->Code(), DWORD(ERROR_ACCESS_DENIED));
  // A code the system has no text for.
  EXPECT_EQ(Win32Failure(0x2000FFFFu).Text(), "Windows error 536936447");
}

TEST(HResultFailure, TheSystemsTextAndTheCodeInHex) {
  const base::Error err = HResultFailure("CoCreateInstance", E_NOINTERFACE);
  const std::string text = base::SystemText(DWORD(E_NOINTERFACE));
  if (text.empty()) {
    EXPECT_EQ(err.Text(), "CoCreateInstance: HRESULT 0x80004002");
  } else {
    EXPECT_EQ(err.Text(), "CoCreateInstance: " + text + " (0x80004002)");
  }
  const auto* h = err.As<HResultError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Code(), E_NOINTERFACE);
  EXPECT_EQ(err.As<Win32Error>(), nullptr);

  // A Win32 code carried in an HRESULT reads as that code does.
  const base::Error denied = HResultFailure(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(denied.Text(), base::SystemMessage(ERROR_ACCESS_DENIED) + " (0x80070005)");
  EXPECT_EQ(HResultFailure(HRESULT(0xA00BFFFF)).Text(), "HRESULT 0xA00BFFFF");
}

}  // namespace
}  // namespace fernlight::win
