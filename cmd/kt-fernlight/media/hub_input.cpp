// Control that ends leaves nothing pressed: whatever way the lease holder stops
// being allowed to inject (its lease runs out, moves or is cleared, it leaves,
// its connection fails, the media closes), the keys and buttons its events
// pressed are released on the computer.
#include <algorithm>
#include <chrono>

#include "cmd/kt-fernlight/media/hub.h"
#include "cmd/kt-fernlight/media/hub_state.h"
#include "internal/base/select.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

// A lease far ahead is looked at again now and then rather than timed in one
// go: the wall clock may be set meanwhile.
constexpr base::Duration kLeaseRecheck = 1h;

}  // namespace

void screenMedia::state::leaseChanged() {
  if (!ctl_) return;
  ctl_->ReleaseUnlessAllowed();
  leaseNews_->TrySend(true);  // a full queue has a wake-up waiting already
}

void screenMedia::state::watchLease() {
  while (true) {
    auto [holder, until] = gate_->Holder();
    std::optional<base::Timer> end;
    if (!holder.empty()) {
      const base::SysTime now = clock_->Now().utc;
      if (until <= now) {
        ctl_->ReleaseUnlessAllowed();
      } else {
        end.emplace(clock_, std::min<base::Duration>(until - now, kLeaseRecheck));
      }
    }
    std::optional<bool> news;
    switch (base::Select(
        {end ? base::TimerCase(*end) : base::NeverCase(), base::RecvCase(*leaseNews_, news), base::DoneCase(ctx_)})) {
      case 0: ctl_->ReleaseUnlessAllowed(); break;
      case 1: break;
      default: return;
    }
  }
}

void screenMedia::state::viewerLeft(const std::string& participant) {
  if (ctl_) ctl_->ReleaseFor(participant);
  data_->ViewerGone(participant);
  std::lock_guard lock(limitsMu_);
  limits_.erase(participant);
}

}  // namespace fernlight::app
