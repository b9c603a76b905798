// An owning pointer for objects of the GDI+ flat API (fonts, families, formats,
// brushes, pens, paths, images, graphics). The flat API is resolved from
// gdiplus.dll at run time by its user, so the function that frees an object
// comes with the object.
#pragma once

#include <windows.h>

#include <utility>

namespace fernlight::win {

// T is the flat API's object type; Status its status type (an int-sized
// enumeration in the system's headers).
template <class T, class Status = int>
class GdiplusObject {
 public:
  using Deleter = Status(WINAPI*)(T*);

  GdiplusObject() = default;
  // Empty, to be filled through Put and freed with del.
  explicit GdiplusObject(Deleter del) noexcept : del_(del) {}
  // Takes over p, freed with del.
  GdiplusObject(T* p, Deleter del) noexcept : p_(p), del_(del) {}
  ~GdiplusObject() { Reset(); }
  GdiplusObject(GdiplusObject&& o) noexcept : p_(std::exchange(o.p_, nullptr)), del_(o.del_) {}
  GdiplusObject& operator=(GdiplusObject&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
      del_ = o.del_;
    }
    return *this;
  }
  GdiplusObject(const GdiplusObject&) = delete;
  GdiplusObject& operator=(const GdiplusObject&) = delete;

  T* Get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] T* Release() noexcept { return std::exchange(p_, nullptr); }
  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr); p && del_) del_(p);
  }
  // For the flat API's out-parameter: frees what is held and returns where the
  // new object goes.
  T** Put() noexcept {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
  Deleter del_ = nullptr;
};

}  // namespace fernlight::win
