#include "internal/webrtc/dtls/srtp_session.h"

#include <srtp2/srtp.h>

#include <array>
#include <climits>
#include <mutex>

#include <fmt/format.h>

namespace fernlight::webrtc {

std::string_view SrtpProfileName(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::kAeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::kAes128CmHmacSha1_80: return "SRTP_AES128_CM_SHA1_80";
  }
  return "unknown SRTP profile";
}

std::size_t SrtpKeyLength(SrtpProfile) { return 16; }

std::size_t SrtpSaltLength(SrtpProfile profile) { return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14; }

namespace {

constexpr std::array<std::string_view, 28> kStatusNames{
    "ok",         "fail",        "bad_param",     "alloc_fail", "dealloc_fail", "init_fail",   "terminus",
    "auth_fail",  "cipher_fail", "replay_fail",   "replay_old", "algo_fail",    "no_such_op",  "no_ctx",
    "cant_check", "key_expired", "socket_err",    "signal_err", "nonce_bad",    "read_fail",   "write_fail",
    "parse_err",  "encode_err",  "semaphore_err", "pfkey_err",  "bad_mki",      "pkt_idx_old", "pkt_idx_adv",
};

base::Error statusError(std::string operation, srtp_err_status_t status) {
  return base::Error(std::make_shared<SrtpError>(std::move(operation), static_cast<int>(status)));
}

struct sessionFree {
  void operator()(srtp_ctx_t* s) const { srtp_dealloc(s); }
};
using sessionPtr = std::unique_ptr<srtp_ctx_t, sessionFree>;

base::Result<sessionPtr> makeSession(SrtpProfile profile, srtp_ssrc_type_t direction, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> salt, bool outbound) {
  srtp_policy_t policy{};
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  // libsrtp's master key is the key followed by the salt.
  std::array<unsigned char, 64> master{};
  if (key.size() != SrtpKeyLength(profile) || salt.size() != SrtpSaltLength(profile)) {
    return base::Fail(
        base::NewError(fmt::format("SRTP set-up failed: {} wants a {}-byte key and a {}-byte salt",
                                   SrtpProfileName(profile), SrtpKeyLength(profile), SrtpSaltLength(profile))));
  }
  std::copy(key.begin(), key.end(), master.begin());
  std::copy(salt.begin(), salt.end(), master.begin() + key.size());
  policy.ssrc.type = direction;
  policy.key = master.data();
  policy.window_size = kSrtpReplayWindow;
  policy.allow_repeat_tx = outbound ? 1 : 0;
  srtp_t session = nullptr;
  const srtp_err_status_t st = srtp_create(&session, &policy);
  std::fill(master.begin(), master.end(), 0);
  if (st != srtp_err_status_ok) return base::Fail(statusError("SRTP set-up", st));
  return sessionPtr(session);
}

template <class F>
base::Result<std::size_t> run(const char* what, F&& op, std::span<std::uint8_t> buffer, std::size_t length,
                              std::size_t room) {
  if (length > buffer.size() || buffer.size() - length < room || length > INT_MAX / 2) {
    return base::Fail(
        base::NewError(fmt::format("{}: a buffer of {} bytes has no room for the trailer", what, buffer.size())));
  }
  int len = static_cast<int>(length);
  const srtp_err_status_t st = op(buffer.data(), &len);
  if (st != srtp_err_status_ok) return base::Fail(statusError(what, st));
  return static_cast<std::size_t>(len);
}

}  // namespace

SrtpError::SrtpError(std::string operation, int status) : operation_(std::move(operation)), status_(status) {}

std::string SrtpError::Text() const { return fmt::format("{} failed: {}", operation_, SrtpStatusName(status_)); }

bool SrtpError::IsReplay() const {
  return status_ == srtp_err_status_replay_fail || status_ == srtp_err_status_replay_old;
}

bool SrtpError::IsAuthFailure() const { return status_ == srtp_err_status_auth_fail; }

std::string SrtpStatusName(int status) {
  if (status >= 0 && static_cast<std::size_t>(status) < kStatusNames.size()) {
    return fmt::format("srtp_err_status_{}", kStatusNames[static_cast<std::size_t>(status)]);
  }
  return fmt::format("srtp_err_status {}", status);
}

base::Error InitSrtp() {
  static std::once_flag once;
  static base::Error result;
  std::call_once(once, [] {
    const srtp_err_status_t st = srtp_init();
    if (st != srtp_err_status_ok) result = statusError("SRTP initialisation", st);
  });
  return result;
}

struct SrtpSession::Impl {
  SrtpProfile profile;
  sessionPtr outbound;
  sessionPtr inbound;
};

base::Result<SrtpSession> SrtpSession::Create(const SrtpKeys& keys, DtlsRole role) {
  if (base::Error err = InitSrtp()) return base::Fail(err);
  const bool client = role == DtlsRole::kClient;
  auto out = makeSession(keys.profile, ssrc_any_outbound, client ? keys.client_key : keys.server_key,
                         client ? keys.client_salt : keys.server_salt, true);
  if (!out) return base::Fail(out.error());
  auto in = makeSession(keys.profile, ssrc_any_inbound, client ? keys.server_key : keys.client_key,
                        client ? keys.server_salt : keys.client_salt, false);
  if (!in) return base::Fail(in.error());
  return SrtpSession(std::make_unique<Impl>(Impl{keys.profile, std::move(*out), std::move(*in)}));
}

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpSession::SrtpSession(SrtpSession&&) noexcept = default;
SrtpSession& SrtpSession::operator=(SrtpSession&&) noexcept = default;
SrtpSession::~SrtpSession() = default;

SrtpProfile SrtpSession::Profile() const { return impl_->profile; }

base::Result<std::size_t> SrtpSession::ProtectRtp(std::span<std::uint8_t> buffer, std::size_t length) {
  srtp_t s = impl_->outbound.get();
  return run(
      "SRTP protect", [s](void* p, int* n) { return srtp_protect(s, p, n); }, buffer, length, kSrtpMaxTrailer);
}

base::Result<std::size_t> SrtpSession::ProtectRtcp(std::span<std::uint8_t> buffer, std::size_t length) {
  srtp_t s = impl_->outbound.get();
  return run(
      "SRTCP protect", [s](void* p, int* n) { return srtp_protect_rtcp(s, p, n); }, buffer, length, kSrtpMaxTrailer);
}

base::Result<std::size_t> SrtpSession::UnprotectRtp(std::span<std::uint8_t> packet) {
  srtp_t s = impl_->inbound.get();
  return run(
      "SRTP unprotect", [s](void* p, int* n) { return srtp_unprotect(s, p, n); }, packet, packet.size(), 0);
}

base::Result<std::size_t> SrtpSession::UnprotectRtcp(std::span<std::uint8_t> packet) {
  srtp_t s = impl_->inbound.get();
  return run(
      "SRTCP unprotect", [s](void* p, int* n) { return srtp_unprotect_rtcp(s, p, n); }, packet, packet.size(), 0);
}

namespace {

template <class F>
base::Error onVector(std::vector<std::uint8_t>& packet, std::size_t room, F&& op) {
  const std::size_t length = packet.size();
  packet.resize(length + room);
  auto n = op(std::span<std::uint8_t>(packet), length);
  if (!n) {
    packet.resize(length);
    return n.error();
  }
  packet.resize(*n);
  return {};
}

}  // namespace

base::Error SrtpSession::ProtectRtp(std::vector<std::uint8_t>& packet) {
  return onVector(packet, kSrtpMaxTrailer,
                  [this](std::span<std::uint8_t> b, std::size_t n) { return ProtectRtp(b, n); });
}

base::Error SrtpSession::ProtectRtcp(std::vector<std::uint8_t>& packet) {
  return onVector(packet, kSrtpMaxTrailer,
                  [this](std::span<std::uint8_t> b, std::size_t n) { return ProtectRtcp(b, n); });
}

base::Error SrtpSession::UnprotectRtp(std::vector<std::uint8_t>& packet) {
  return onVector(packet, 0, [this](std::span<std::uint8_t> b, std::size_t) { return UnprotectRtp(b); });
}

base::Error SrtpSession::UnprotectRtcp(std::vector<std::uint8_t>& packet) {
  return onVector(packet, 0, [this](std::span<std::uint8_t> b, std::size_t) { return UnprotectRtcp(b); });
}

}  // namespace fernlight::webrtc
