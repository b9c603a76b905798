// SRTP and SRTCP with the keys of a DTLS handshake, through libsrtp2: what we
// send is protected with our side's key and salt, what the peer sends is
// unprotected with its side's.
//
// Not thread-safe: one owner (the peer connection's network thread) calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/webrtc/dtls/srtp_keys.h"

namespace fernlight::webrtc {

// Room a protected packet needs beyond its plain length (libsrtp's largest trailer).
inline constexpr std::size_t kSrtpMaxTrailer = 144;
// Packets remembered per stream: the receiver's replay window, and how far back
// a retransmission may reach on the sending side.
inline constexpr std::size_t kSrtpReplayWindow = 8192;

// A libsrtp2 failure: the operation and libsrtp's status, by number and name
// ("srtp_err_status_replay_fail").
class SrtpError final : public base::ErrorBase {
 public:
  SrtpError(std::string operation, int status);
  std::string Text() const override;
  int Status() const { return status_; }
  // A replayed or too old packet: inbound, a duplicate to drop quietly.
  bool IsReplay() const;
  // The packet did not authenticate.
  bool IsAuthFailure() const;

 private:
  std::string operation_;
  int status_;
};

// libsrtp's name for a status code, "srtp_err_status_<name>".
std::string SrtpStatusName(int status);

// Initialises libsrtp once for the process (thread-safe); later calls return
// the first call's outcome.
base::Error InitSrtp();

class SrtpSession {
 public:
  // Outbound: our role's key for RTP and RTCP, with allow_repeat_tx so that a
  // retransmitted packet can be protected again. Inbound: the peer's key for
  // RTCP and RTP. Both accept any SSRC.
  static base::Result<SrtpSession> Create(const SrtpKeys& keys, DtlsRole role);

  SrtpSession(SrtpSession&&) noexcept;
  SrtpSession& operator=(SrtpSession&&) noexcept;
  ~SrtpSession();

  // In place: buffer holds a plain packet of length bytes and has at least
  // kSrtpMaxTrailer more; the protected (or unprotected) length. A packet that
  // fails to unprotect is to be dropped: its bytes may be changed.
  base::Result<std::size_t> ProtectRtp(std::span<std::uint8_t> buffer, std::size_t length);
  base::Result<std::size_t> ProtectRtcp(std::span<std::uint8_t> buffer, std::size_t length);
  base::Result<std::size_t> UnprotectRtp(std::span<std::uint8_t> packet);
  base::Result<std::size_t> UnprotectRtcp(std::span<std::uint8_t> packet);

  // The same on a vector, resized to the result. On error its length is
  // unchanged; an unprotect may have decrypted the payload in place already.
  base::Error ProtectRtp(std::vector<std::uint8_t>& packet);
  base::Error ProtectRtcp(std::vector<std::uint8_t>& packet);
  base::Error UnprotectRtp(std::vector<std::uint8_t>& packet);
  base::Error UnprotectRtcp(std::vector<std::uint8_t>& packet);

  SrtpProfile Profile() const;

 private:
  struct Impl;
  explicit SrtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernlight::webrtc
