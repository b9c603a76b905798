// The bar exists only on Windows; elsewhere Show always fails.
#include "internal/notice/window.h"

namespace fernlight::notice {

struct Window::state {
  base::Latch done;
};

Window::~Window() = default;
void Window::SetMode(bool, bool, bool) {}
void Window::Open() {}
void Window::Minimise() {}
bool Window::MoveAwayFrom(int, int) { return false; }
void Window::Close() {}
const base::Latch& Window::Done() const { return s_->done; }
std::uintptr_t Window::Handle() const { return 0; }
std::optional<Picture> Window::Describe() const { return std::nullopt; }
void Window::post(unsigned, std::uintptr_t, std::intptr_t) const {}

base::Result<std::shared_ptr<Window>> Show(Spec) { return base::Fail(noWindowError("the notice bar needs Windows")); }

}  // namespace fernlight::notice
