#include "internal/chatwin/line_io_windows.h"

#include <limits>

#include "internal/win/error_windows.h"

namespace fernlight::chatwin {

namespace {

class handleSource final : public ByteSource {
 public:
  explicit handleSource(win::Handle h) : h_(std::move(h)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<std::size_t>(buf.size(), std::numeric_limits<DWORD>::max()));
    if (!ReadFile(h_.Get(), buf.data(), want, &n, nullptr)) {
      const DWORD code = GetLastError();
      // The writer closed its end: the end of the stream.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t(0);
      return base::Fail(win::Win32Failure("ReadFile", code));
    }
    return std::size_t(n);
  }

 private:
  win::Handle h_;
};

class handleSink final : public ByteSink {
 public:
  explicit handleSink(win::Handle h) : h_(std::move(h)) {}
  base::Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (!h_) return base::NewError("WriteFile: closed");
      DWORD n = 0;
      const DWORD want = DWORD(std::min<std::size_t>(bytes.size(), 1 << 30));
      if (!WriteFile(h_.Get(), bytes.data(), want, &n, nullptr)) return win::LastError("WriteFile");
      bytes.remove_prefix(n);
    }
    return {};
  }
  void Close() override { h_.Reset(); }

 private:
  win::Handle h_;
};

// A standard handle stays the process's: it is not closed with the stream.
win::Handle duplicateStandard(DWORD which) {
  win::Handle out;
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return out;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), out.Put(), 0, FALSE, DUPLICATE_SAME_ACCESS);
  return out;
}

}  // namespace

std::unique_ptr<ByteSource> HandleSource(win::Handle h) { return std::make_unique<handleSource>(std::move(h)); }
std::unique_ptr<ByteSink> HandleSink(win::Handle h) { return std::make_unique<handleSink>(std::move(h)); }

std::unique_ptr<ByteSource> StandardInput() { return HandleSource(duplicateStandard(STD_INPUT_HANDLE)); }
std::unique_ptr<ByteSink> StandardOutput() { return HandleSink(duplicateStandard(STD_OUTPUT_HANDLE)); }

}  // namespace fernlight::chatwin
