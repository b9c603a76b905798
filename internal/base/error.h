// Errors as values: an error carries its text, an optional wrapped cause and an
// identity, so that sentinel errors can be recognised through any wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fernlight::base {

class Error;

// The implementation side of an error. Custom error kinds (a coded error, say)
// derive from it and are recovered with Error::As.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The full text of this error, its causes included.
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* Cause() const { return nullptr; }
};

// A shared, immutable error. The default value is "no error".
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The text; empty for no error.
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
  // The cause this error wraps, or no error.
  Error Unwrap() const;
  const ErrorBase* Get() const { return impl_.get(); }

  // Whether this error, or anything it wraps, is target (by identity).
  bool Is(const Error& target) const;

  // The first error in the chain of kind T, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e && e->impl_; e = e->impl_->Cause()) {
      if (auto* t = dynamic_cast<const T*>(e->impl_.get())) return t;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A new error with this text. Each call makes a distinct identity, so a
// sentinel is an Error kept in a variable and compared with Is.
Error NewError(std::string text);

// "context: cause", still recognisable as cause.
Error Wrap(std::string_view context, Error cause);

// A new error with text that names the cause but does not wrap it ("%v").
inline Error Describe(std::string_view context, const Error& cause) {
  return NewError(std::string(context) + ": " + cause.Text());
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace fernlight::base
