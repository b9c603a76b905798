#include "internal/brand/icon_windows.h"

#include "internal/brand/icon.h"
#include "internal/win/error_windows.h"
#include "internal/win/procedure_windows.h"

namespace fernlight::brand {

base::Result<HICON> LoadIcon(int size) {
  static const base::Error errNoPictures = base::NewError("the icon has no pictures");
  // Resolved once, at the first call.
  static const auto create =
      win::SystemProcedure<decltype(&CreateIconFromResourceEx)>(L"user32.dll", "CreateIconFromResourceEx");
  auto images = Images();
  if (!images) return base::Fail(images.error());
  const auto best = Best(*images, size);
  if (!best) return base::Fail(errNoPictures);
  if (!create) return base::Fail(win::Win32Failure("CreateIconFromResourceEx", ERROR_PROC_NOT_FOUND));
  // The picture is only read; the system's signature wants a non-const pointer.
  auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(best->PNG.data()));
  HICON icon = create(bytes, static_cast<DWORD>(best->PNG.size()), TRUE, 0x00030000, size, size, 0);
  if (!icon) return base::Fail(win::LastError("CreateIconFromResourceEx"));
  return icon;
}

}  // namespace fernlight::brand
