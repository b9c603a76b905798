// Owning types for Windows handles: each closes what it holds with the system's
// matching call when it is dropped or given another value. Move-only.
#pragma once

#include <windows.h>

#include <utility>

namespace fernlight::win {

// Traits name the handle type and its empty value and close it:
//   using Value = HANDLE;
//   static Value Empty();            // what a default Owned holds
//   static bool IsEmpty(Value v);    // values that are not closed
//   static void Close(Value v);
template <class Traits>
class Owned {
 public:
  using Value = typename Traits::Value;

  Owned() = default;
  // Takes over v, which this now closes.
  explicit Owned(Value v) noexcept : v_(v) {}
  ~Owned() { Reset(); }
  Owned(Owned&& o) noexcept : v_(o.Release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Value Get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return !Traits::IsEmpty(v_); }

  // Hands the value to the caller, who closes it from now on.
  [[nodiscard]] Value Release() noexcept { return std::exchange(v_, Traits::Empty()); }
  // Closes what is held and holds v instead.
  void Reset(Value v = Traits::Empty()) noexcept {
    const Value old = std::exchange(v_, v);
    if (old != v && !Traits::IsEmpty(old)) Traits::Close(old);
  }
  // For a call's out-parameter: closes what is held and returns where the new
  // value goes.
  Value* Put() noexcept {
    Reset();
    return &v_;
  }

 private:
  Value v_ = Traits::Empty();
};

namespace detail {

struct handleTraits {
  using Value = HANDLE;
  static Value Empty() { return nullptr; }
  // Calls report failure with one or the other, depending on the call.
  static bool IsEmpty(Value h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }
  static void Close(Value h) { CloseHandle(h); }
};

template <class T>
struct localTraits {
  using Value = T*;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value p) { return p == nullptr; }
  static void Close(Value p) { LocalFree(p); }
};

struct regKeyTraits {
  using Value = HKEY;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value h) { return h == nullptr; }
  static void Close(Value h) { RegCloseKey(h); }
};

struct iconTraits {
  using Value = HICON;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value h) { return h == nullptr; }
  static void Close(Value h) { DestroyIcon(h); }
};

}  // namespace detail

// A kernel object's handle (a file, event, process, token...), closed with
// CloseHandle. Null and INVALID_HANDLE_VALUE both mean none.
using Handle = Owned<detail::handleTraits>;

// Memory the system allocated for the caller to free with LocalFree
// (FormatMessage's buffer, CommandLineToArgvW's list, a converted SID).
template <class T>
using LocalMemory = Owned<detail::localTraits<T>>;

// A registry key opened or created here, closed with RegCloseKey (advapi32).
using RegKey = Owned<detail::regKeyTraits>;

// An icon made at run time (CreateIcon..., CopyIcon), destroyed with DestroyIcon.
// Not for shared icons that LoadIcon or LoadImage with LR_SHARED hand out.
using Icon = Owned<detail::iconTraits>;

}  // namespace fernlight::win
