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

// A shared, immutable error. The default value is "no error". An error that is
// returned must be looked at: dropping one takes base::Ignore and a reason.
class [[nodiscard]] Error {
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

// A value or the error that kept it from being made. A class rather than an
// alias of std::expected only so that a result cannot be dropped unseen.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using expected = std::expected<T, Error>;

 public:
  using expected::expected;
  Result() = default;
  // From a plain std::expected of the same kinds.
  Result(expected e) : expected(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Drops an error on purpose, where losing it costs nothing; why says what makes
// that so. The one way the tree discards an Error or a Result, so that
// `git grep base::Ignore` lists every place.
inline void Ignore(const Error&, [[maybe_unused]] std::string_view why) {}
template <class T>
void Ignore(const Result<T>&, [[maybe_unused]] std::string_view why) {}

}  // namespace fernlight::base
