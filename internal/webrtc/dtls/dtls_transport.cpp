#include "internal/webrtc/dtls/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/buffer_pool.h"
#include "internal/base/byte_order.h"
#include "internal/base/pop_front.h"

namespace fernlight::webrtc {
namespace {

// ECDHE with ECDSA and AES-GCM first (what browsers' P-256 certificates make
// likely), then the RSA forms for a peer with an RSA certificate, then CBC.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";

constexpr base::Duration kMinRetransmit = std::chrono::milliseconds(50);
constexpr base::Duration kMaxRetransmit = std::chrono::seconds(60);

struct ctxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct sslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Every error OpenSSL queued on this thread, oldest first, and the queue emptied.
std::string drainOpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

struct DtlsTransport::Impl {
  DtlsConfig config;
  std::unique_ptr<SSL_CTX, ctxFree> ctx;
  std::unique_ptr<SSL, sslFree> ssl;
  DtlsState state = DtlsState::kNew;

  // The datagram OpenSSL is reading now, and what it wrote, one entry a datagram.
  std::span<const std::uint8_t> in;
  std::deque<std::vector<std::uint8_t>> out;
  // Recycle's, for the next records: enough for a burst of records between two drains.
  base::BufferPool<std::vector<std::uint8_t>> spare{{.buffers = 64}};
  std::vector<std::uint8_t> read_buffer;  // one record's plaintext at a time
  std::deque<DtlsEvent> events;

  std::optional<base::MonoTime> retransmit_at;
  std::optional<base::MonoTime> handshake_deadline;

  // Recorded by the C callbacks, read after the OpenSSL call returns.
  bool peer_verified = false;
  std::string verify_failure;
  std::string peer_alert;

  void pushEvent(DtlsEvent e) { events.push_back(std::move(e)); }

  void fail(base::Error err) {
    if (state == DtlsState::kClosed || state == DtlsState::kFailed) return;
    state = DtlsState::kFailed;
    retransmit_at.reset();
    handshake_deadline.reset();
    pushEvent(DtlsFailed{std::move(err)});
  }

  // Why the last OpenSSL call failed, with what the callbacks saw first: a
  // fingerprint mismatch or the peer's alert says more than OpenSSL's queue.
  std::string reason() {
    std::string queued = drainOpenSSLErrors();
    if (!verify_failure.empty()) return verify_failure;
    if (!peer_alert.empty()) return fmt::format("the peer sent the alert \"{}\"", peer_alert);
    return queued.empty() ? std::string("OpenSSL reported no detail") : queued;
  }

  // Whether a datagram carries a protected record (epoch 1 and up) too short to
  // hold the negotiated cipher's nonce and tag, or a record cut off. OpenSSL
  // releases before 3.0.22-1~deb12u2 (CVE-2026-75806) let one undersized AEAD
  // record wreck the connection; such a record never authenticates, so the
  // datagram is dropped before OpenSSL sees it.
  bool undersized(std::span<const std::uint8_t> d) const {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get());
    if (!c) c = SSL_get_pending_cipher(ssl.get());
    std::size_t least = 16;  // ChaCha20-Poly1305's tag, the least of our suites
    if (c && !SSL_CIPHER_is_aead(c)) {
      least = 48;  // CBC: IV, SHA-1 MAC and padding, in whole blocks
    } else if (c && std::string_view(SSL_CIPHER_get_name(c)).find("GCM") != std::string_view::npos) {
      least = 24;  // explicit nonce and tag
    }
    for (std::size_t i = 0; i < d.size();) {
      if (d.size() - i < 13) return true;
      const std::size_t epoch = base::byteorder::Get16(d, i + 3);
      const std::size_t len = base::byteorder::Get16(d, i + 11);
      if (d.size() - i - 13 < len) return true;
      if (epoch != 0 && len < least) return true;
      i += 13 + len;
    }
    return false;
  }

  // OpenSSL's time left, as a deadline on the caller's clock.
  void syncTimer(base::MonoTime now) {
    if (state != DtlsState::kConnecting && state != DtlsState::kConnected) {
      retransmit_at.reset();
      return;
    }
    timeval tv{};
    if (DTLSv1_get_timeout(ssl.get(), &tv) == 1) {
      retransmit_at = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    } else {
      retransmit_at.reset();
    }
  }

  void handshake(base::MonoTime now) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) {
      connected();
      return;
    }
    const int err = SSL_get_error(ssl.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
    fail(base::NewError("DTLS handshake failed: " + reason()));
    (void)now;
  }

  void connected() {
    handshake_deadline.reset();
    if (!peer_verified) {
      fail(base::NewError("DTLS handshake failed: the peer's certificate was not checked"));
      return;
    }
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl.get());
    if (!p) {
      fail(base::NewError("DTLS handshake failed: the peer agreed on no SRTP profile"));
      return;
    }
    SrtpKeys keys;
    if (p->id == static_cast<unsigned long>(SrtpProfile::kAeadAes128Gcm)) {
      keys.profile = SrtpProfile::kAeadAes128Gcm;
    } else if (p->id == static_cast<unsigned long>(SrtpProfile::kAes128CmHmacSha1_80)) {
      keys.profile = SrtpProfile::kAes128CmHmacSha1_80;
    } else {
      fail(base::NewError(fmt::format("DTLS handshake failed: unexpected SRTP profile {}", p->name ? p->name : "?")));
      return;
    }
    const std::size_t k = SrtpKeyLength(keys.profile);
    const std::size_t s = SrtpSaltLength(keys.profile);
    std::vector<std::uint8_t> material(2 * (k + s));
    ERR_clear_error();
    if (SSL_export_keying_material(ssl.get(), material.data(), material.size(), kExporterLabel.data(),
                                   kExporterLabel.size(), nullptr, 0, 0) != 1) {
      fail(base::NewError("DTLS key export failed: " + reason()));
      return;
    }
    const auto at = [&](std::size_t off, std::size_t n) {
      return std::vector<std::uint8_t>(material.begin() + off, material.begin() + off + n);
    };
    keys.client_key = at(0, k);
    keys.server_key = at(k, k);
    keys.client_salt = at(2 * k, s);
    keys.server_salt = at(2 * k + s, s);
    OPENSSL_cleanse(material.data(), material.size());
    state = DtlsState::kConnected;
    pushEvent(DtlsConnected{std::move(keys)});
  }

  void readData() {
    std::vector<std::uint8_t>& buf = read_buffer;
    buf.resize(kDtlsMaxMessage + 1024);
    while (state == DtlsState::kConnected) {
      ERR_clear_error();
      const int r = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        pushEvent(DtlsData{std::vector<std::uint8_t>(buf.begin(), buf.begin() + r)});
        continue;
      }
      const int err = SSL_get_error(ssl.get(), r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        // The peer's close_notify: answer with ours and end.
        ERR_clear_error();
        SSL_shutdown(ssl.get());
        ERR_clear_error();
        state = DtlsState::kClosed;
        retransmit_at.reset();
        pushEvent(DtlsClosed{});
        return;
      }
      fail(base::NewError(fmt::format("DTLS connection failed: {} (SSL error {})", reason(), err)));
    }
  }

  // C callbacks: noexcept, they only record.
  static int bioWrite(BIO* b, const char* data, int len) noexcept;
  static int bioRead(BIO* b, char* data, int len) noexcept;
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr) noexcept;
  static int bioCreate(BIO* b) noexcept;
  static int verify(X509_STORE_CTX* store, void* arg) noexcept;
  static void info(const SSL* ssl, int where, int ret) noexcept;
  static unsigned int timer(SSL* ssl, unsigned int previous_us) noexcept;
  static BIO_METHOD* datagramMethod();
  static Impl* of(const SSL* ssl);
};

// A memory BIO of our own that keeps datagram boundaries: OpenSSL's BIO_s_mem
// runs the datagrams of a flight together into one byte stream.
BIO_METHOD* DtlsTransport::Impl::datagramMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fernlight datagram");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

DtlsTransport::Impl* DtlsTransport::Impl::of(const SSL* ssl) { return static_cast<Impl*>(SSL_get_app_data(ssl)); }

int DtlsTransport::Impl::bioCreate(BIO* b) noexcept {
  BIO_set_init(b, 1);
  return 1;
}

int DtlsTransport::Impl::bioWrite(BIO* b, const char* data, int len) noexcept {
  auto* self = static_cast<Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!self || len < 0) return -1;
  try {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> d = self->spare.Take();
    d.assign(p, p + len);
    self->out.push_back(std::move(d));
  } catch (...) {
    return -1;
  }
  return len;
}

int DtlsTransport::Impl::bioRead(BIO* b, char* data, int len) noexcept {
  auto* self = static_cast<Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!self || len < 0) return -1;
  if (self->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  // A datagram is read whole or not at all; what does not fit is lost, as a
  // socket would lose it.
  const std::size_t n = std::min(self->in.size(), static_cast<std::size_t>(len));
  std::memcpy(data, self->in.data(), n);
  self->in = {};
  return static_cast<int>(n);
}

long DtlsTransport::Impl::bioCtrl(BIO* b, int cmd, long, void*) noexcept {
  auto* self = static_cast<Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return self ? static_cast<long>(self->in.size()) : 0;
    case BIO_CTRL_WPENDING: return 0;
    default: return 0;
  }
}

int DtlsTransport::Impl::verify(X509_STORE_CTX* store, void*) noexcept {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Impl* self = ssl ? of(ssl) : nullptr;
  ::X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!self || !cert) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  try {
    const int len = i2d_X509(cert, nullptr);
    std::vector<std::uint8_t> der(len > 0 ? static_cast<std::size_t>(len) : 0);
    unsigned char* p = der.data();
    if (len <= 0 || i2d_X509(cert, &p) != len) {
      self->verify_failure = "the peer's certificate could not be encoded";
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    const CertificateFingerprint& want = self->config.remote_fingerprint;
    auto got = FingerprintOf(der, want.algorithm);
    if (!got) {
      self->verify_failure = got.error().Text();
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    if (got->digest != want.digest) {
      self->verify_failure =
          fmt::format("the peer's certificate does not match the fingerprint from its SDP (want {}, got {})",
                      want.ToString(), got->ToString());
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
  } catch (...) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  self->peer_verified = true;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

void DtlsTransport::Impl::info(const SSL* ssl, int where, int ret) noexcept {
  if (!(where & SSL_CB_ALERT) || !(where & SSL_CB_READ)) return;
  Impl* self = of(ssl);
  if (!self || (ret & 0xFF) == SSL_AD_CLOSE_NOTIFY) return;
  try {
    self->peer_alert = SSL_alert_desc_string_long(ret);
  } catch (...) {
  }
}

unsigned int DtlsTransport::Impl::timer(SSL* ssl, unsigned int previous_us) noexcept {
  const Impl* self = of(ssl);
  using us = std::chrono::microseconds;
  const auto first = std::chrono::duration_cast<us>(self ? self->config.retransmit_timeout : std::chrono::seconds(1));
  const auto next = previous_us == 0 ? first : us(previous_us) * 2;
  return static_cast<unsigned int>(
      std::clamp(next, std::chrono::duration_cast<us>(kMinRetransmit), std::chrono::duration_cast<us>(kMaxRetransmit))
          .count());
}

base::Result<DtlsTransport> DtlsTransport::Create(const Certificate& certificate, DtlsConfig config) {
  // No OpenSSL configuration file is read: on Windows its path is one from the
  // build machine, which any user could create.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  ERR_clear_error();
  const auto setupFailed = [](std::string_view what) {
    return base::Fail(base::NewError(fmt::format("DTLS set-up failed: {}: {}", what, drainOpenSSLErrors())));
  };
  if (config.remote_fingerprint.digest.empty()) {
    return base::Fail(base::NewError("DTLS set-up failed: no fingerprint for the peer's certificate"));
  }
  if (auto check = FingerprintOf({}, config.remote_fingerprint.algorithm); !check) {
    return base::Fail(base::Wrap("DTLS set-up failed", check.error()));
  }
  config.retransmit_timeout = std::clamp(config.retransmit_timeout, kMinRetransmit, kMaxRetransmit);

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->ctx.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) return setupFailed("context");
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return setupFailed("version");
  }
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return setupFailed("cipher suites");
  // Returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0) return setupFailed("use_srtp");
  if (SSL_CTX_use_certificate(ctx, certificate.X509()) != 1 || SSL_CTX_use_PrivateKey(ctx, certificate.Key()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return setupFailed("certificate");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, Impl::verify, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(ctx, 1);

  impl->ssl.reset(SSL_new(ctx));
  SSL* ssl = impl->ssl.get();
  if (!ssl) return setupFailed("connection");
  SSL_set_app_data(ssl, impl.get());
  BIO* rbio = BIO_new(Impl::datagramMethod());
  BIO* wbio = BIO_new(Impl::datagramMethod());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return setupFailed("BIO");
  }
  BIO_set_data(rbio, impl.get());
  BIO_set_data(wbio, impl.get());
  SSL_set_bio(ssl, rbio, wbio);  // the connection owns both now
  SSL_set_info_callback(ssl, Impl::info);
  DTLS_set_timer_cb(ssl, Impl::timer);
  if (DTLS_set_link_mtu(ssl, static_cast<long>(impl->config.mtu)) != 1) {
    return setupFailed(fmt::format("MTU {} is too small", impl->config.mtu));
  }
  if (impl->config.role == DtlsRole::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return DtlsTransport(std::move(impl));
}

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::DtlsTransport(DtlsTransport&&) noexcept = default;
DtlsTransport& DtlsTransport::operator=(DtlsTransport&&) noexcept = default;
DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::Start(base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state != DtlsState::kNew) return;
  d.state = DtlsState::kConnecting;
  d.handshake_deadline = now + d.config.handshake_timeout;
  if (d.config.role == DtlsRole::kClient) d.handshake(now);
  d.syncTimer(now);
}

void DtlsTransport::HandleDatagram(std::span<const std::uint8_t> datagram, base::MonoTime now) {
  Impl& d = *impl_;
  if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) return;
  if (d.state == DtlsState::kNew) Start(now);
  if (d.state != DtlsState::kConnecting && d.state != DtlsState::kConnected) return;
  if (d.undersized(datagram)) return;
  d.in = datagram;
  if (d.state == DtlsState::kConnecting) d.handshake(now);
  // Records after the last handshake message may share its datagram, and the
  // connection reads what OpenSSL buffered during the handshake.
  if (d.state == DtlsState::kConnected) d.readData();
  d.in = {};
  d.syncTimer(now);
}

void DtlsTransport::HandleTimeout(base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state == DtlsState::kConnecting && d.handshake_deadline && now >= *d.handshake_deadline) {
    d.fail(base::NewError(
        fmt::format("DTLS handshake timed out after {}", base::FormatDuration(d.config.handshake_timeout))));
    return;
  }
  if (d.retransmit_at && now >= *d.retransmit_at) {
    ERR_clear_error();
    if (DTLSv1_handle_timeout(d.ssl.get()) < 0) {
      d.fail(base::NewError("DTLS handshake failed: " + d.reason()));
      return;
    }
    ERR_clear_error();
  }
  d.syncTimer(now);
}

std::optional<base::MonoTime> DtlsTransport::NextTimeout() const {
  const Impl& d = *impl_;
  std::optional<base::MonoTime> next = d.retransmit_at;
  if (d.state == DtlsState::kConnecting && d.handshake_deadline && (!next || *d.handshake_deadline < *next)) {
    next = d.handshake_deadline;
  }
  return next;
}

base::Error DtlsTransport::Send(std::span<const std::uint8_t> data, base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state != DtlsState::kConnected) return errDtlsNotConnected;
  if (data.size() > kDtlsMaxMessage) {
    return base::NewError(
        fmt::format("DTLS message of {} bytes is over the limit of {}", data.size(), kDtlsMaxMessage));
  }
  if (data.empty()) return {};
  ERR_clear_error();
  const int r = SSL_write(d.ssl.get(), data.data(), static_cast<int>(data.size()));
  if (r <= 0) {
    base::Error err = base::NewError("DTLS send failed: " + d.reason());
    d.fail(err);
    return err;
  }
  d.syncTimer(now);
  return {};
}

void DtlsTransport::Close(base::MonoTime now) {
  Impl& d = *impl_;
  if (d.state == DtlsState::kClosed || d.state == DtlsState::kFailed) return;
  if (d.state == DtlsState::kConnected) {
    ERR_clear_error();
    SSL_shutdown(d.ssl.get());
    ERR_clear_error();
  }
  d.state = DtlsState::kClosed;
  d.retransmit_at.reset();
  d.handshake_deadline.reset();
  d.pushEvent(DtlsClosed{});
  (void)now;
}

std::optional<std::vector<std::uint8_t>> DtlsTransport::PollTransmit() { return base::PopFront(impl_->out); }

void DtlsTransport::Recycle(std::vector<std::uint8_t>&& datagram) { impl_->spare.Give(std::move(datagram)); }

std::optional<DtlsEvent> DtlsTransport::PollEvent() { return base::PopFront(impl_->events); }

DtlsState DtlsTransport::State() const { return impl_->state; }
DtlsRole DtlsTransport::Role() const { return impl_->config.role; }

std::string DtlsTransport::CipherSuite() const {
  if (impl_->state != DtlsState::kConnected) return {};
  const SSL_CIPHER* c = SSL_get_current_cipher(impl_->ssl.get());
  return c ? SSL_CIPHER_get_name(c) : "";
}

}  // namespace fernlight::webrtc
