#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace fernlight::base {
namespace {

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error lastError(std::string_view op, std::string_view path) {
  return NewError(std::string(op) + " " + std::string(path) + ": " + systemMessage(GetLastError()));
}

class handle {
 public:
  explicit handle(HANDLE h = nullptr) : h_(h) {}
  ~handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

// The token user's SID in a buffer that must outlive every use of the SID.
Result<std::vector<unsigned char>> currentUser() {
  handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
    return Fail(NewError("OpenProcessToken: " + systemMessage(GetLastError())));
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Fail(NewError("GetTokenInformation: " + systemMessage(GetLastError())));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Fail(NewError("GetTokenInformation: " + systemMessage(GetLastError())));
  }
  return buf;
}

class windowsLogFile final : public LogFile {
 public:
  windowsLogFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~windowsLogFile() override { (void)Close(); }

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
  Result<std::vector<unsigned char>> user = currentUser();
  if (!user) return Fail(Wrap("open " + p, user.error()));
  PSID sid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;

  // A new file gets one entry, full access for this user, and no inherited
  // entries from its folder, so nobody else can read what the log says.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  std::vector<unsigned char> aclBuf(aclSize);
  PACL acl = reinterpret_cast<PACL>(aclBuf.data());
  SECURITY_DESCRIPTOR sd{};
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Fail(lastError("open", p));
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = &sd;
  sa.bInheritHandle = FALSE;

  const std::u16string wide = UTF8ToUTF16(p);
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", p));
  return std::make_shared<windowsLogFile>(h, p);
}

}  // namespace fernlight::base
