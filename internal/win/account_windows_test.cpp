#include "internal/win/account_windows.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::win {
namespace {

TEST(Account, TheProcessOwnUser) {
  Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()));
  std::vector<unsigned char> sid = TokenUserSid(token.Get());
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(IsValidSid(sid.data()));

  const std::string text = SidText(sid.data());
  ASSERT_TRUE(text.starts_with("S-1-")) << text;
  LocalMemory<void> back;
  ASSERT_TRUE(ConvertStringSidToSidW(ToWide(text).c_str(), back.Put()));
  EXPECT_TRUE(EqualSid(back.Get(), sid.data()));

  wchar_t user[257];
  DWORD n = 257;
  ASSERT_TRUE(GetUserNameW(user, &n));
  const std::string name = ToUTF8(user);
  const std::string account = AccountName(sid.data());
  EXPECT_TRUE(account == name || account.ends_with("\\" + name)) << account << " for " << name;
}

TEST(Account, NothingFromWhatCannotTell) {
  EXPECT_TRUE(TokenUserSid(nullptr).empty());
  // A SID of a domain nobody knows: valid, named by no account.
  LocalMemory<void> unknown;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-4242", unknown.Put()));
  EXPECT_EQ(SidText(unknown.Get()), "S-1-5-21-1-2-3-4242");
  EXPECT_EQ(AccountName(unknown.Get()), "");
}

}  // namespace
}  // namespace fernlight::win
