// The registry area of a session: browsing, counting, searching with
// cancellation (also by the session's close), and changes, exports and
// imports with an undo text, over the host's registry store.
//
// Locks. mu_ guards the running searches, their counter and the closed flag;
// it is never held while the store, a search's cancel or emit is called.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/remotetools/protocol/area.h"
#include "internal/remotetools/protocol/session.h"

namespace fernlight::remotetools {

class regOps;

class RegistryArea final : public Area {
 public:
  explicit RegistryArea(SessionState& s);

  std::optional<Lane> LaneOf(std::string_view op) const override;
  base::Error Check(const Request& r) const override;
  std::optional<contract::Value> Handle(const Request& r, bool admin, std::uint64_t ticket) override;
  // Cancels the running searches and those that start later.
  bool Close() override;

 private:
  friend class regOps;
  using reply = std::optional<contract::Value>;
  struct searchEntry {
    std::int64_t id = 0;  // the request's
    base::CancelFunc cancel;
  };
  std::tuple<base::Context, base::CancelFunc, std::uint64_t> startSearch(std::int64_t id);
  void endSearch(std::uint64_t token, const base::CancelFunc& cancel);
  void cancelSearch(std::int64_t id);

  SessionState& s_;
  const Host& host_;

  std::mutex mu_;
  std::map<std::uint64_t, searchEntry> searches_;  // running searches by start order
  std::uint64_t nextSearch_ = 0;
  bool closed_ = false;
};

// The factory of the registry area, for Host::Areas.
std::unique_ptr<Area> NewRegistryArea(SessionState& s);

}  // namespace fernlight::remotetools
