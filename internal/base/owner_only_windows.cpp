#include "internal/base/owner_only_windows.h"

#include <string>

#include "internal/base/text.h"

namespace fernlight::base {

std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string SystemMessage(DWORD code) {
  std::string text = SystemText(code);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

namespace {

Result<std::vector<unsigned char>> tokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(NewError("OpenProcessToken: " + SystemMessage(GetLastError())));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return Fail(NewError("GetTokenInformation: " + SystemMessage(err)));
  return buf;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& o) noexcept
    : user_(std::move(o.user_)), admins_(std::move(o.admins_)), acl_(std::move(o.acl_)), sd_(o.sd_) {
  link();
}

// The descriptor points into acl_, so every move must point it again.
void OwnerOnlySecurity::link() {
  sd_.Dacl = reinterpret_cast<PACL>(acl_.data());
  sa_.nLength = sizeof(sa_);
  sa_.lpSecurityDescriptor = &sd_;
  sa_.bInheritHandle = FALSE;
}

Result<OwnerOnlySecurity> OwnerOnlySecurity::ForCurrentUser() { return make(false); }

Result<OwnerOnlySecurity> OwnerOnlySecurity::ForCurrentUserAndAdministrators() { return make(true); }

Result<OwnerOnlySecurity> OwnerOnlySecurity::make(bool administrators) {
  OwnerOnlySecurity s;
  Result<std::vector<unsigned char>> user = tokenUser();
  if (!user) return Fail(user.error());
  s.user_ = std::move(*user);
  PSID sid = s.User();
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  if (administrators) {
    s.admins_.resize(SECURITY_MAX_SID_SIZE);
    DWORD size = DWORD(s.admins_.size());
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, s.admins_.data(), &size)) {
      return Fail(NewError("Administrators SID: " + SystemMessage(GetLastError())));
    }
    s.admins_.resize(size);
    aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + size;
  }
  s.acl_.resize(aclSize);
  PACL acl = reinterpret_cast<PACL>(s.acl_.data());
  bool ok = InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid);
  if (ok && administrators) ok = AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, s.admins_.data());
  if (!ok || !InitializeSecurityDescriptor(&s.sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&s.sd_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&s.sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Fail(NewError("owner-only security descriptor: " + SystemMessage(GetLastError())));
  }
  s.link();
  return s;
}

}  // namespace fernlight::base
