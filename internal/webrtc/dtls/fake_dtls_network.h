// Two DTLS transports wired together in memory, with a fake clock and a hook
// that decides, datagram by datagram, what the wire does with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/dtls/dtls_transport.h"

namespace fernlight::webrtc {

// One datagram on the wire: who sent it and the how-manieth of that sender it is.
struct WireDatagram {
  bool from_client = false;
  std::size_t index = 0;  // per sender, from 0
  std::vector<std::uint8_t> bytes;
};

class FakeDtlsNetwork {
 public:
  // A fresh certificate for each end; each expects the other's fingerprint.
  // adjust may change either config before the transports are made.
  explicit FakeDtlsNetwork(std::function<void(DtlsConfig& client, DtlsConfig& server)> adjust = nullptr);

  DtlsTransport& Client() { return *client_; }
  DtlsTransport& Server() { return *server_; }
  base::MonoTime Now() const { return now_; }

  // Decides a flight at a time: gets what both ends sent since the last
  // delivery, in order, and returns what the wire delivers, in delivery order
  // (drop by leaving out, reorder, duplicate). The default delivers all.
  std::function<std::vector<WireDatagram>(std::vector<WireDatagram>)> wire;

  // Starts both ends and runs until done() holds, nothing is left to do, or a
  // bound on steps is reached. When the wire is idle, time jumps to the earliest
  // time-out. True when done() held.
  bool Run(const std::function<bool()>& done);
  bool RunUntilConnected();

  // Every event so far, per end.
  std::vector<DtlsEvent> client_events;
  std::vector<DtlsEvent> server_events;
  // Every datagram each end sent, before the wire had its say.
  std::vector<std::vector<std::uint8_t>> client_sent;
  std::vector<std::vector<std::uint8_t>> server_sent;

  // Drains both ends' datagrams and events (for a test that calls them itself).
  std::vector<WireDatagram> Collect();
  void Deliver(const std::vector<WireDatagram>& datagrams);

  std::optional<SrtpKeys> ClientKeys() const;
  std::optional<SrtpKeys> ServerKeys() const;

 private:
  std::optional<DtlsTransport> client_;
  std::optional<DtlsTransport> server_;
  base::MonoTime now_{std::chrono::hours(1000)};
  bool started_ = false;
};

}  // namespace fernlight::webrtc
