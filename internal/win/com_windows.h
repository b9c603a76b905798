// COM: an owning interface pointer and the calling thread's membership of an
// apartment.
#pragma once

#include <objbase.h>
#include <unknwn.h>

#include <cstddef>
#include <utility>

#include "internal/base/error.h"
#include "internal/win/error_windows.h"

namespace fernlight::win {

// Holds one reference to a COM object: copies take another (AddRef), dropping
// gives it back (Release).
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Shares p: takes a reference of its own.
  explicit ComPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  // Takes over the reference the caller holds on p.
  static ComPtr Adopt(T* p) noexcept {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(const ComPtr& o) noexcept {
    ComPtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr moved(std::move(o));
    std::swap(p_, moved.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Hands the reference to the caller, who releases it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }
  // For the out-parameter of a call that hands back a reference: gives back what
  // is held and returns where the new pointer goes.
  T** Put() noexcept {
    Reset();
    return &p_;
  }
  // Put for calls that take void** with an interface ID (CoCreateInstance).
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

  // Interface U of the same object (QueryInterface), or the call's failure.
  template <class U>
  base::Result<ComPtr<U>> As() const {
    if (!p_) return base::Fail(HResultFailure("QueryInterface", E_POINTER));
    ComPtr<U> out;
    if (const HRESULT hr = p_->QueryInterface(__uuidof(U), out.PutVoid()); FAILED(hr)) {
      return base::Fail(HResultFailure("QueryInterface", hr));
    }
    return out;
  }

 private:
  T* p_ = nullptr;
};

// The calling thread in a COM apartment for as long as this lives; destroy it on
// the thread that entered.
class ComApartment {
 public:
  // CoInitializeEx(coinit): COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED,
  // with other COINIT flags. A thread already in the other kind of apartment
  // stays there (RPC_E_CHANGED_MODE): COM works on it, and it is left to
  // whoever put it there. Other failures are errors.
  static base::Result<ComApartment> Enter(DWORD coinit);

  ComApartment(ComApartment&& o) noexcept : uninitialise_(std::exchange(o.uninitialise_, false)) {}
  ComApartment& operator=(ComApartment&&) = delete;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  // CoUninitialize, when Enter counted this thread in (also when it was in that
  // kind of apartment already).
  ~ComApartment();

  // Whether dropping this leaves the apartment; false when the thread was in the
  // other kind.
  bool Uninitialises() const { return uninitialise_; }

 private:
  explicit ComApartment(bool uninitialise) : uninitialise_(uninitialise) {}
  bool uninitialise_ = false;
};

}  // namespace fernlight::win
