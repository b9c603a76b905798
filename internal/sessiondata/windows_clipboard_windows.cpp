#include "internal/sessiondata/windows_clipboard_windows.h"

#include <windows.h>

#include <cstring>
#include <thread>

#include "internal/win/error_windows.h"
#include "internal/win/procedure_windows.h"

namespace fernlight::sessiondata {
namespace {

template <class F>
F user32(const char* name) {
  return win::SystemProcedure<F>(L"user32.dll", name);
}
template <class F>
F kernel32(const char* name) {
  return win::SystemProcedure<F>(L"kernel32.dll", name);
}

struct procedures {
  decltype(&OpenClipboard) open = user32<decltype(&OpenClipboard)>("OpenClipboard");
  decltype(&CloseClipboard) close = user32<decltype(&CloseClipboard)>("CloseClipboard");
  decltype(&EmptyClipboard) empty = user32<decltype(&EmptyClipboard)>("EmptyClipboard");
  decltype(&GetClipboardData) get = user32<decltype(&GetClipboardData)>("GetClipboardData");
  decltype(&SetClipboardData) set = user32<decltype(&SetClipboardData)>("SetClipboardData");
  decltype(&IsClipboardFormatAvailable) available =
      user32<decltype(&IsClipboardFormatAvailable)>("IsClipboardFormatAvailable");
  decltype(&CreateWindowExW) createWindow = user32<decltype(&CreateWindowExW)>("CreateWindowExW");
  decltype(&DestroyWindow) destroyWindow = user32<decltype(&DestroyWindow)>("DestroyWindow");
  decltype(&GlobalAlloc) alloc = kernel32<decltype(&GlobalAlloc)>("GlobalAlloc");
  decltype(&GlobalFree) free = kernel32<decltype(&GlobalFree)>("GlobalFree");
  decltype(&GlobalLock) lock = kernel32<decltype(&GlobalLock)>("GlobalLock");
  decltype(&GlobalUnlock) unlock = kernel32<decltype(&GlobalUnlock)>("GlobalUnlock");
  decltype(&GlobalSize) size = kernel32<decltype(&GlobalSize)>("GlobalSize");

  bool complete() const {
    return open && close && empty && get && set && available && createWindow && destroyWindow && alloc && free &&
           lock && unlock && size;
  }
};

const procedures& system() {
  static const procedures p;
  return p;
}

// Runs op with the clipboard open, owned by a hidden message-only window when
// one can be made.
template <class Op>
base::Error withClipboard(const procedures& p, Op op) {
  HWND owner = p.createWindow(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  base::Error err;
  const bool opened =
      OpenWithRetries([&] { return p.open(owner) != FALSE; }, [](base::Duration d) { std::this_thread::sleep_for(d); });
  if (!opened) {
    err = ErrClipboardBusy;
  } else {
    err = op();
    p.close();
  }
  if (owner) p.destroyWindow(owner);
  return err;
}

base::Error missingProcedures() { return win::Win32Failure("the clipboard", ERROR_PROC_NOT_FOUND); }

}  // namespace

base::Result<std::string> WindowsClipboard::ReadText() {
  const procedures& p = system();
  if (!p.complete()) return base::Fail(missingProcedures());
  std::string text;
  base::Error err = withClipboard(p, [&]() -> base::Error {
    if (!p.available(CF_UNICODETEXT)) return {};
    HANDLE h = p.get(CF_UNICODETEXT);
    if (!h) return win::LastError("reading the clipboard");
    const void* data = p.lock(h);
    if (!data) return win::LastError("reading the clipboard");
    text = ClipboardBlockText(data, p.size(h));
    p.unlock(h);
    return {};
  });
  if (err) return base::Fail(std::move(err));
  return text;
}

base::Error WindowsClipboard::WriteText(const std::string& text) {
  auto units = ClipboardUnits(text);
  if (!units) return units.error();
  const procedures& p = system();
  if (!p.complete()) return missingProcedures();
  return withClipboard(p, [&]() -> base::Error {
    // Emptied first, so a failure below leaves the clipboard empty rather than
    // holding the old text.
    if (!p.empty()) return win::LastError("emptying the clipboard");
    const std::size_t bytes = units->size() * sizeof(char16_t);
    HGLOBAL block = p.alloc(GMEM_MOVEABLE, bytes);
    if (!block) return win::LastError("allocating the clipboard text");
    void* data = p.lock(block);
    if (!data) {
      base::Error err = win::LastError("allocating the clipboard text");
      p.free(block);
      return err;
    }
    std::memcpy(data, units->data(), bytes);
    p.unlock(block);
    if (!p.set(CF_UNICODETEXT, block)) {
      base::Error err = win::LastError("setting the clipboard");
      p.free(block);
      return err;
    }
    return {};  // the system owns the block now
  });
}

}  // namespace fernlight::sessiondata
