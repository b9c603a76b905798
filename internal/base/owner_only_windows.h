// A security descriptor that lets only the current user (the process token's user)
// use a new file: one allow entry, nothing inherited from the folder. A file that an
// elevated copy must read can also name the Administrators group: a person without
// administrator rights elevates with another account's credentials, and that account
// must still be able to open what the person's own process wrote.
#pragma once

#include <windows.h>

#include <vector>

#include "internal/base/error.h"
#include "internal/base/system_message_windows.h"

namespace fernlight::base {

class OwnerOnlySecurity {
 public:
  static Result<OwnerOnlySecurity> ForCurrentUser();
  static Result<OwnerOnlySecurity> ForCurrentUserAndAdministrators();

  OwnerOnlySecurity(OwnerOnlySecurity&&) noexcept;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;

  // For CreateFileW and friends; valid while this object lives.
  SECURITY_ATTRIBUTES* Attributes() { return &sa_; }
  PSECURITY_DESCRIPTOR Descriptor() { return &sd_; }
  PSID User() { return reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }

 private:
  OwnerOnlySecurity() = default;
  static Result<OwnerOnlySecurity> make(bool administrators);
  void link();

  std::vector<unsigned char> user_;    // TOKEN_USER, holding the SID the ACL names
  std::vector<unsigned char> admins_;  // the Administrators SID, when named
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace fernlight::base
