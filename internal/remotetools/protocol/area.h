// One area of the remote tools (the files, the consoles, processes and
// services, the event logs, the registry): the operations it answers, on which
// lane, and the state it keeps for one session. A session's areas are made
// from the factories its Host lists, so the dispatcher names none of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/contract/json.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

class SessionState;

// Where a request runs: on the step worker, one at a time in the order they
// came (transfer steps); at once on the caller's thread; or on a slow worker.
enum class Lane : std::uint8_t { step, fast, slow };

// Every hook but Handle and Check is called without the session's lock,
// unless it says otherwise; an area keeps its own tables under its own lock.
class Area {
 public:
  virtual ~Area() = default;
  // The lane of op, or nullopt when op is not this area's.
  virtual std::optional<Lane> LaneOf(std::string_view op) const = 0;
  // The checks of a parsed request of this area beyond those of every request;
  // an error refuses it as invalid.
  virtual base::Error Check(const Request&) const { return {}; }
  // Runs one request on its lane. nullopt or a null value: nothing to answer
  // (or answered already).
  virtual std::optional<contract::Value> Handle(const Request& r, bool admin, std::uint64_t ticket) = 0;
  // The session closes: what it holds is let go of or set aside. True when
  // what was set aside is to be dropped by Sweep on the step worker.
  virtual bool Close() { return false; }
  // On the step worker: drops what Close set aside.
  virtual void Sweep() {}
  // The owner lets go of the session: whatever would keep one of its threads
  // running ends.
  virtual void Stop() {}
  // Under the session's lock: whether the area holds what a technician who
  // left may come back for (open transfers).
  virtual bool Held() const { return false; }
  // The technician stayed away for kAbandoned: what Held covered goes.
  virtual void Abandon() {}
};

// Makes a session's area; the session's state outlives it.
using AreaFactory = std::function<std::unique_ptr<Area>(SessionState&)>;

}  // namespace fernlight::remotetools
