#include "internal/notice/tab.h"

namespace fernlight::notice {

Tab Tab::NewTab(base::MonoTime now) {
  Tab t;
  t.expanded_ = true;
  t.collapseAt_ = now + kFirstShown;
  return t;
}

bool Tab::Open(base::MonoTime now) {
  hoverSince_.reset();
  const base::MonoTime c = now + kStayOpen;
  if (c > collapseAt_ || !expanded_) collapseAt_ = c;
  if (expanded_) return false;
  expanded_ = true;
  return true;
}

bool Tab::Tick(base::MonoTime now, bool inside) {
  if (expanded_) {
    if (inside) {
      if (now + kStayOpen > collapseAt_) collapseAt_ = now + kStayOpen;
      return false;
    }
    if (now >= collapseAt_) {
      expanded_ = false;
      hoverSince_.reset();
      armed_ = true;
      return true;
    }
    return false;
  }
  if (!inside) {
    armed_ = true;
    hoverSince_.reset();
    return false;
  }
  if (!armed_) return false;
  if (!hoverSince_) {
    hoverSince_ = now;
    return false;
  }
  if (now - *hoverSince_ < kRestToOpen) return false;
  expanded_ = true;
  hoverSince_.reset();
  collapseAt_ = now + kStayOpen;
  return true;
}

bool Tab::Minimise() {
  const bool was = expanded_;
  hoverSince_.reset();
  armed_ = false;
  expanded_ = false;
  return was;
}

}  // namespace fernlight::notice
