#include <string>

#include "internal/notice/window.h"

namespace fernlight::notice {
namespace {

// The sentinel's text first, then the detail, as "%w: %v" prints them.
class noWindow final : public base::ErrorBase {
 public:
  explicit noWindow(std::string detail) : detail_(std::move(detail)) {}
  std::string Text() const override { return ErrNoWindow.Text() + ": " + detail_; }
  const base::Error* Cause() const override { return &ErrNoWindow; }

 private:
  std::string detail_;
};

}  // namespace

const base::Error ErrNoWindow = base::NewError("the session notice could not be shown");

base::Error noWindowError(std::string_view detail) {
  return base::Error(std::make_shared<noWindow>(std::string(detail)));
}

}  // namespace fernlight::notice
