#include "internal/base/error.h"

namespace fernlight::base {
namespace {

class textError final : public ErrorBase {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class wrapError final : public ErrorBase {
 public:
  wrapError(std::string context, Error cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Text() const override { return context_ + ": " + cause_.Text(); }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string context_;
  Error cause_;
};

}  // namespace

Error Error::Unwrap() const {
  if (!impl_) return {};
  const Error* c = impl_->Cause();
  return c ? *c : Error();
}

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (const Error* e = this; e && e->impl_; e = e->impl_->Cause()) {
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

Error NewError(std::string text) { return Error(std::make_shared<textError>(std::move(text))); }

Error Wrap(std::string_view context, Error cause) {
  if (!cause) return {};
  return Error(std::make_shared<wrapError>(std::string(context), std::move(cause)));
}

}  // namespace fernlight::base
