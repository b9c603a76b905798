// DTLS 1.2 over the bundled ICE transport, sans I/O: datagrams and time-outs go
// in, datagrams to transmit and events come out. The peer's certificate is
// trusted only when it matches the fingerprint from its SDP; after the handshake
// the SRTP keys are exported, and application data (SCTP) flows both ways.
//
// Retransmission: OpenSSL 3.0 keeps its DTLS retransmission timer on its own
// clock (the system's wall clock) and offers no way to inject another. After
// every call the transport turns OpenSSL's time left into a deadline on the
// caller's clock (now + time left); HandleTimeout at or after that deadline asks
// OpenSSL to retransmit, which it does once its own clock agrees, and otherwise
// the deadline moves to now + the time OpenSSL still wants. In the product the
// caller's clock is the steady clock and the two agree to within milliseconds.
// The overall handshake limit is ours and runs on the caller's clock alone.
//
// Not thread-safe: one owner (the peer connection's network thread) calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/webrtc/dtls/dtls_certificate.h"
#include "internal/webrtc/dtls/srtp_keys.h"

namespace fernlight::webrtc {

// Largest DTLS datagram we build for handshake records: room for the IP, UDP
// and TURN headers below a 1280-byte path.
inline constexpr std::size_t kDtlsMtu = 1200;
// Largest application message Send takes: one DTLS record's plaintext.
inline constexpr std::size_t kDtlsMaxMessage = 16384;

// Send before the handshake completed, or after the transport closed or failed.
inline const base::Error errDtlsNotConnected = base::NewError("DTLS is not connected");

struct DtlsConfig {
  DtlsRole role = DtlsRole::kClient;
  // The peer's a=fingerprint; its certificate must match it.
  CertificateFingerprint remote_fingerprint;
  std::size_t mtu = kDtlsMtu;
  // The first retransmission time-out; it doubles on each retransmission up to
  // a minute. OpenSSL counts less than 15 ms left as expired, so values below
  // 50 ms are raised to 50 ms.
  base::Duration retransmit_timeout = std::chrono::seconds(1);
  // The handshake fails when it has not completed this long after Start.
  base::Duration handshake_timeout = std::chrono::seconds(30);
};

enum class DtlsState { kNew, kConnecting, kConnected, kClosed, kFailed };

// The handshake completed: the peer's certificate matched and both ends agreed
// on an SRTP profile, whose keys these are.
struct DtlsConnected {
  SrtpKeys keys;
};
// The handshake or the connection failed for good; no other event follows.
struct DtlsFailed {
  base::Error error;
};
// Closed by Close or by the peer's close_notify; no other event follows.
struct DtlsClosed {};
// One application data record from the peer.
struct DtlsData {
  std::vector<std::uint8_t> data;
};
using DtlsEvent = std::variant<DtlsConnected, DtlsFailed, DtlsClosed, DtlsData>;

class DtlsTransport {
 public:
  // The SSL context and connection with our certificate; nothing is sent yet.
  static base::Result<DtlsTransport> Create(const Certificate& certificate, DtlsConfig config);

  DtlsTransport(DtlsTransport&&) noexcept;
  DtlsTransport& operator=(DtlsTransport&&) noexcept;
  ~DtlsTransport();

  // Begins the handshake: the client sends its ClientHello, the server waits for
  // one. The handshake limit counts from here. A datagram that arrives before
  // Start starts the transport itself.
  void Start(base::MonoTime now);
  // A datagram whose first byte says DTLS (20 to 63); anything else, any record
  // that does not authenticate and any datagram after the end is dropped.
  void HandleDatagram(std::span<const std::uint8_t> datagram, base::MonoTime now);
  void HandleTimeout(base::MonoTime now);
  // When HandleTimeout wants to be called next; none when nothing is pending.
  std::optional<base::MonoTime> NextTimeout() const;

  // Sends one message as an application data record: errDtlsNotConnected when not
  // connected, an error for a message over kDtlsMaxMessage.
  base::Error Send(std::span<const std::uint8_t> data, base::MonoTime now);
  // Sends close_notify when connected; then Closed. Nothing after the end.
  void Close(base::MonoTime now);

  // Drained after each call: the datagrams to transmit, in order, then events.
  std::optional<std::vector<std::uint8_t>> PollTransmit();
  // A datagram from PollTransmit that has gone, for the next records to reuse
  // rather than allocate (and fault in) anew.
  void Recycle(std::vector<std::uint8_t>&& datagram);
  std::optional<DtlsEvent> PollEvent();

  DtlsState State() const;
  DtlsRole Role() const;
  // The negotiated cipher suite in OpenSSL's naming ("ECDHE-ECDSA-AES128-GCM-SHA256"),
  // empty before the handshake completes.
  std::string CipherSuite() const;

 private:
  struct Impl;
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernlight::webrtc
