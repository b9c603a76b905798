// When the bar collapses to its tab and opens again. The caller holds the bar's
// lock around every call and passes the current instant.
#pragma once

#include <optional>

#include "internal/base/clock.h"

namespace fernlight::notice {

inline constexpr base::Duration kFirstShown = std::chrono::seconds(5);
inline constexpr base::Duration kStayOpen = std::chrono::seconds(3);
inline constexpr base::Duration kRestToOpen = std::chrono::milliseconds(400);

class Tab {
 public:
  // Expanded, collapsing 5 s from now, not armed.
  static Tab NewTab(base::MonoTime now);

  // Each returns whether the bar changed between collapsed and expanded.
  bool Open(base::MonoTime now);
  bool Tick(base::MonoTime now, bool inside);
  // Collapses; whether it was expanded.
  bool Minimise();
  bool Expanded() const { return expanded_; }

  base::MonoTime collapseAt() const { return collapseAt_; }
  std::optional<base::MonoTime> hoverSince() const { return hoverSince_; }
  bool armed() const { return armed_; }

 private:
  bool expanded_ = true;
  base::MonoTime collapseAt_{};
  std::optional<base::MonoTime> hoverSince_;  // the pointer rests on the tab since then
  bool armed_ = false;                        // the pointer was away from the tab since the last collapse
};

}  // namespace fernlight::notice
