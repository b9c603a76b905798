#include <windows.h>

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
  // A new file gets one entry, full access for this user, and no inherited
  // entries from its folder, so nobody else can read what the log says.
  Result<OwnerOnlySecurity> security = OwnerOnlySecurity::ForCurrentUser();
  if (!security) return Fail(Wrap("open " + p, security.error()));

  const std::u16string wide = UTF8ToUTF16(p);
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, security->Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", p));
  return std::make_shared<windowsLogFile>(h, p);
}

}  // namespace fernlight::base
