#include <windows.h>

#include <aclapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/owner_only_windows.h"
#include "internal/base/text.h"

namespace fernlight::base {
namespace {

Error lastError(std::string_view op, std::string_view path) {
  return NewError(std::string(op) + " " + std::string(path) + ": " + SystemMessage(GetLastError()));
}

class windowsLogFile final : public LogFile {
 public:
  windowsLogFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~windowsLogFile() override { Ignore(Close(), "nobody is left to tell"); }

  Error Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return NewError("write " + path_ + ": file already closed");
    while (!record.empty()) {
      const DWORD chunk = record.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(record.size());
      DWORD written = 0;
      if (!WriteFile(h_, record.data(), chunk, &written, nullptr)) return lastError("write", path_);
      record.remove_prefix(written);
    }
    return {};
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return lastError("close", path_);
    return {};
  }

 private:
  std::mutex mu_;
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::shared_ptr<LogFile>> OpenLogFile(std::string_view path) {
  const std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) {
    return Fail(NewError("open " + Quote(p) + ": invalid file name"));
  }
  // A new file gets one entry, full access for this user, and no inherited
  // entries from its folder, so nobody else can read what the log says. It
  // belongs to the user, also when made by an elevated copy (whose token would
  // otherwise give it to the Administrators group).
  Result<OwnerOnlySecurity> security = OwnerOnlySecurity::ForCurrentUser();
  if (!security) return Fail(Wrap("open " + p, security.error()));
  if (!SetSecurityDescriptorOwner(security->Descriptor(), security->User(), FALSE)) return Fail(lastError("open", p));

  // A link or other reparse point is opened itself, not what it points to, and
  // then refused below.
  const std::u16string wide = UTF8ToUTF16(p);
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                         FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, security->Attributes(), OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", p));
  auto file = std::make_shared<windowsLogFile>(h, p);  // closes it on every refusal

  // Checked on what was opened, so that nothing can be swapped in between.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag))) return Fail(lastError("open", p));
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(NewError("open " + p + ": a link or other reparse point"));
  }
  if (GetFileType(h) != FILE_TYPE_DISK) return Fail(NewError("open " + p + ": not a file"));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (got != ERROR_SUCCESS) return Fail(NewError("open " + p + ": owner: " + SystemMessage(got)));
  const bool mine = owner != nullptr && EqualSid(owner, security->User());
  LocalFree(sd);
  if (!mine) return Fail(NewError("open " + p + ": the file belongs to another user"));
  // An existing file gets the rights of a new one: the same protected DACL,
  // set as it is, without entries inherited from the folder.
  if (!SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, security->Descriptor())) {
    return Fail(lastError("open", p));
  }
  return file;
}

}  // namespace fernlight::base
