#include "internal/brand/icon_windows.h"

#include "internal/base/owner_only_windows.h"
#include "internal/brand/icon.h"

namespace fernlight::brand {
namespace {

using createIconFn = HICON(WINAPI*)(PBYTE, DWORD, BOOL, DWORD, int, int, UINT);

// Resolved once, at the first call.
createIconFn createIconFromResourceEx() {
  static const createIconFn fn = [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32) user32 = LoadLibraryW(L"user32.dll");
    return user32 ? reinterpret_cast<createIconFn>(
                        reinterpret_cast<void*>(GetProcAddress(user32, "CreateIconFromResourceEx")))
                  : nullptr;
  }();
  return fn;
}

}  // namespace

base::Result<HICON> LoadIcon(int size) {
  static const base::Error errNoPictures = base::NewError("the icon has no pictures");
  auto images = Images();
  if (!images) return base::Fail(images.error());
  const auto best = Best(*images, size);
  if (!best) return base::Fail(errNoPictures);
  const createIconFn create = createIconFromResourceEx();
  if (!create) return base::Fail(base::NewError("CreateIconFromResourceEx: " + base::SystemMessage(ERROR_PROC_NOT_FOUND)));
  // The picture is only read; the system's signature wants a non-const pointer.
  auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(best->PNG.data()));
  HICON icon = create(bytes, static_cast<DWORD>(best->PNG.size()), TRUE, 0x00030000, size, size, 0);
  if (!icon) return base::Fail(base::NewError("CreateIconFromResourceEx: " + base::SystemMessage(GetLastError())));
  return icon;
}

}  // namespace fernlight::brand
