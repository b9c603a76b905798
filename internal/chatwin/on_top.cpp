#include "internal/chatwin/on_top.h"

namespace fernlight::chatwin {

namespace {
// Window message numbers, kept here so that the decisions are tested everywhere.
constexpr unsigned kNCLButtonDown = 0x00A1, kNCRButtonDown = 0x00A4, kSysKeyDown = 0x0104;
constexpr std::uintptr_t kHitCaption = 2, kHitSysMenu = 3, kHitReduce = 8;
}  // namespace

std::optional<InputKind> inputKindOf(unsigned message, std::uintptr_t wParam) {
  if (message == kNCLButtonDown && wParam == kHitReduce) return InputMinimiseButton;
  if (message == kNCLButtonDown && wParam == kHitSysMenu) return InputWindowMenu;
  if (message == kNCRButtonDown && (wParam == kHitCaption || wParam == kHitSysMenu)) return InputWindowMenu;
  if (message == kSysKeyDown) return InputWindowMenu;
  if ((message >= 0x00A0 && message <= 0x00AD) || (message >= 0x0100 && message <= 0x0109) ||
      (message >= 0x0200 && message <= 0x020E)) {
    return InputOther;
  }
  return std::nullopt;
}

OnTop::OnTop(std::shared_ptr<base::Clock> now, std::function<bool()> injected)
    : now_(std::move(now)), injected_(std::move(injected)) {}

void OnTop::NoteMessage(unsigned message, std::uintptr_t wParam) {
  if (std::optional<InputKind> kind = inputKindOf(message, wParam)) Input(*kind, injected_ && injected_());
}

void OnTop::Input(InputKind kind, bool injected) {
  std::lock_guard lock(mu_);
  seen_ = true;
  at_ = now_->Monotonic();
  kind_ = kind;
  injectedLast_ = injected;
}

bool OnTop::MinimiseAsked() {
  std::lock_guard lock(mu_);
  const bool asked = seen_ && !injectedLast_ && now_->Monotonic() - at_ <= kMinimiseAllowedFor &&
                     (kind_ == InputMinimiseButton || kind_ == InputWindowMenu);
  if (asked) personMinimised_ = true;
  return asked;
}

bool OnTop::Minimised() {
  std::lock_guard lock(mu_);
  return !personMinimised_;
}

void OnTop::Restored() {
  std::lock_guard lock(mu_);
  personMinimised_ = false;
}

bool OnTop::CloseAsked() {
  std::lock_guard lock(mu_);
  return !(seen_ && injectedLast_);
}

}  // namespace fernlight::chatwin
