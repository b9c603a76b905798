#include "internal/win/account_windows.h"

#include <sddl.h>

#include <algorithm>
#include <cstdint>

#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::win {

std::vector<unsigned char> TokenUserSid(HANDLE token) {
  std::vector<std::uint64_t> buf(8);  // aligned for the TOKEN_USER at its start
  DWORD need = 0;
  while (!GetTokenInformation(token, TokenUser, buf.data(), DWORD(buf.size() * sizeof(buf[0])), &need)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buf.size() * sizeof(buf[0])) return {};
    buf.resize((need + sizeof(buf[0]) - 1) / sizeof(buf[0]));
  }
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  std::vector<unsigned char> out(GetLengthSid(sid));
  if (!CopySid(DWORD(out.size()), out.data(), sid)) return {};
  return out;
}

std::string SidText(PSID sid) {
  LocalMemory<wchar_t> text;
  if (!ConvertSidToStringSidW(sid, text.Put())) return {};
  return ToUTF8(text.Get());
}

std::string AccountName(PSID sid) {
  std::wstring name(256, L'\0'), domain(256, L'\0');
  for (;;) {
    DWORD nameLen = DWORD(name.size()), domainLen = DWORD(domain.size());
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) break;
    // Too small a buffer is told the lengths it takes, terminators included.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || (nameLen <= name.size() && domainLen <= domain.size())) {
      return {};
    }
    name.resize(std::max<std::size_t>(nameLen, name.size()));
    domain.resize(std::max<std::size_t>(domainLen, domain.size()));
  }
  // Each text ends at the terminator the call wrote.
  name.resize(wcsnlen(name.c_str(), name.size()));
  domain.resize(wcsnlen(domain.c_str(), domain.size()));
  return domain.empty() ? ToUTF8(name) : ToUTF8(domain) + "\\" + ToUTF8(name);
}

}  // namespace fernlight::win
