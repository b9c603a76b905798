// The TURN client against a real server: Debian's coturn on loopback, over UDP,
// TCP and TLS, with a thin Asio shell around the sans-I/O client.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/webrtc/ice/ice_server_url.h"
#include "internal/webrtc/ice/turn_client.h"

namespace fernlight::webrtc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";
extern "C" char** environ;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "turn-coturn-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A throwaway self-signed certificate for "localhost" and its key, as PEM files.
bool WriteSelfSignedPair(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost"), X509_EXTENSION_free);
  if (!san || !X509_add_ext(cert.get(), san.get(), -1)) return false;
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return false;
  std::unique_ptr<FILE, decltype(&fclose)> cf(fopen(cert_file.c_str(), "w"), fclose);
  std::unique_ptr<FILE, decltype(&fclose)> kf(fopen(key_file.c_str(), "w"), fclose);
  if (!cf || !kf) return false;
  return PEM_write_X509(cf.get(), cert.get()) &&
         PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
}

// A port free for both UDP and TCP on 127.0.0.1 at this moment.
std::uint16_t FreePort(asio::io_context& io) {
  for (int i = 0; i < 50; ++i) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket probe(io);
    probe.open(udp::v4());
    probe.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  return 0;
}

// coturn, started by the test and stopped by its process id.
class Coturn {
 public:
  Coturn(const std::filesystem::path& dir, std::uint16_t port, std::uint16_t tls_port, bool tls)
      : log_(dir / "turnserver.log") {
    std::vector<std::string> args = {kTurnServer,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     fmt::format("--listening-port={}", port),
                                     "--lt-cred-mech",
                                     "--user=U:P",
                                     "--realm=R",
                                     "--no-dtls",
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--log-file=stdout",
                                     fmt::format("--pidfile={}", (dir / "turnserver.pid").string()),
                                     fmt::format("--userdb={}", (dir / "turndb").string())};
    if (tls) {
      const auto cert = dir / "cert.pem";
      const auto key = dir / "key.pem";
      if (!WriteSelfSignedPair(cert, key)) return;
      args.push_back(fmt::format("--tls-listening-port={}", tls_port));
      args.push_back("--cert=" + cert.string());
      args.push_back("--pkey=" + key.string());
    } else {
      args.push_back("--no-tls");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, kTurnServer, &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // False once the server has ended (it is then reaped here).
  bool running() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// Bytes to and from the TURN server over one transport.
class ServerLink {
 public:
  virtual ~ServerLink() = default;
  virtual void Write(Bytes bytes) = 0;
  virtual std::string Local() const = 0;
  std::function<void(std::span<const std::uint8_t>)> on_input;
  std::string error;
};

class UdpLink : public ServerLink {
 public:
  UdpLink(asio::io_context& io, udp::endpoint server) : socket_(io, udp::endpoint(server.address(), 0)) {
    socket_.connect(server);
    Read();
  }
  void Write(Bytes bytes) override {
    boost::system::error_code ec;
    socket_.send(asio::buffer(bytes), 0, ec);
  }
  std::string Local() const override {
    return fmt::format("{}:{}", socket_.local_endpoint().address().to_string(), socket_.local_endpoint().port());
  }

 private:
  void Read() {
    socket_.async_receive(asio::buffer(buf_), [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      // Before the server listens, its refused port shows up here as an error: read on.
      if (!ec && on_input) on_input(std::span(buf_.data(), n));
      Read();
    });
  }
  udp::socket socket_;
  std::array<std::uint8_t, 65536> buf_;
};

// TCP or TLS: reads and writes queued on one stream.
template <class Stream>
class StreamLink : public ServerLink {
 public:
  template <class... A>
  explicit StreamLink(A&&... a) : stream_(std::forward<A>(a)...) {}
  Stream& stream() { return stream_; }
  void Begin() { Read(); }
  void Write(Bytes bytes) override {
    queue_.push_back(std::move(bytes));
    if (queue_.size() == 1) WriteNext();
  }
  std::string Local() const override {
    const auto ep = lowest().local_endpoint();
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

 private:
  const tcp::socket& lowest() const {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }
  void Read() {
    stream_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        error = ec.message();
        return;
      }
      if (on_input) on_input(std::span(buf_.data(), n));
      Read();
    });
  }
  void WriteNext() {
    asio::async_write(stream_, asio::buffer(queue_.front()), [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        error = ec.message();
        return;
      }
      queue_.pop_front();
      if (!queue_.empty()) WriteNext();
    });
  }
  Stream stream_;
  std::array<std::uint8_t, 16384> buf_;
  std::deque<Bytes> queue_;
};

// The shell: feeds the client from its link and its timer, and drains it.
class TurnShell {
 public:
  TurnShell(std::unique_ptr<ServerLink> link, TurnClientOptions options, asio::io_context& io)
      : link_(std::move(link)), client_(std::move(options)), timer_(io) {
    link_->on_input = [this](std::span<const std::uint8_t> b) {
      client_.HandleInput(b, base::MonoNow());
      Flush();
    };
  }
  ~TurnShell() { timer_.cancel(); }

  TurnClient& client() { return client_; }
  ServerLink& link() { return *link_; }
  std::vector<TurnEvent> events;
  std::vector<Bytes> sent;

  template <class T>
  std::vector<T> Events() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  // After every call into the client.
  void Flush() {
    while (auto b = client_.PollTransmit()) {
      sent.push_back(*b);
      link_->Write(std::move(*b));
    }
    while (auto e = client_.PollEvent()) events.push_back(std::move(*e));
    timer_.cancel();
    if (auto t = client_.NextTimeout()) {
      timer_.expires_at(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(t->time_since_epoch())));
      timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        client_.HandleTimeout(base::MonoNow());
        Flush();
      });
    }
  }

 private:
  std::unique_ptr<ServerLink> link_;
  TurnClient client_;
  asio::steady_timer timer_;
};

// A plain UDP socket on loopback, standing in for a remote peer.
class UdpPeer {
 public:
  explicit UdpPeer(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Read();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  void SendTo(const udp::endpoint& to, const Bytes& b) { socket_.send_to(asio::buffer(b), to); }
  std::vector<std::pair<udp::endpoint, Bytes>> received;

 private:
  void Read() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      received.emplace_back(from_, Bytes(buf_.begin(), buf_.begin() + std::ptrdiff_t(n)));
      Read();
    });
  }
  udp::socket socket_;
  udp::endpoint from_;
  std::array<std::uint8_t, 65536> buf_;
};

// Runs the loop until done() holds; the limit is for a broken case, far past what
// a loaded machine takes.
bool RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.run_one_for(100ms);
  }
  return true;
}

const char* Name(IceServerTransport t) {
  switch (t) {
    case IceServerTransport::kUdp: return "udp";
    case IceServerTransport::kTcp: return "tcp";
    case IceServerTransport::kTls: return "tls";
  }
  return "?";
}

class CoturnTest : public ::testing::TestWithParam<IceServerTransport> {
 protected:
  void SetUp() override {
    if (access(kTurnServer, X_OK) != 0) GTEST_SKIP() << kTurnServer << " is not installed";
    ASSERT_FALSE(dir_.path.empty());
    port_ = FreePort(io_);
    tls_port_ = FreePort(io_);
    ASSERT_NE(port_, 0);
    ASSERT_NE(tls_port_, 0);
    server_ = std::make_unique<Coturn>(dir_.path, port_, tls_port_, NeedsTls());
    ASSERT_TRUE(server_->started());
  }

  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "turnserver said:\n" << server_->Log() << "\n";
  }

  virtual bool NeedsTls() const { return GetParam() == IceServerTransport::kTls; }

  // Connects to the server the way the URL says, waiting for it to come up.
  std::unique_ptr<TurnShell> Connect(const IceServerURL& url, const std::string& password = "P") {
    const TurnClientOptions options{url.transport, "U", password};
    const asio::ip::address host = asio::ip::make_address("127.0.0.1");
    if (url.transport == IceServerTransport::kUdp) {
      return std::make_unique<TurnShell>(std::make_unique<UdpLink>(io_, udp::endpoint(host, url.port)), options, io_);
    }
    // The server may still be starting: on a loaded machine that took over 5 s
    // before it wrote a line. Tried while it runs; the limit is for a server that
    // runs and never listens.
    const auto end = std::chrono::steady_clock::now() + 120s;
    tcp::socket socket(io_);
    for (;;) {
      boost::system::error_code ec;
      socket = tcp::socket(io_);
      socket.connect(tcp::endpoint(host, url.port), ec);
      if (!ec) break;
      if (!server_->running() || std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "cannot connect to turnserver: " << ec.message()
                      << (server_->running() ? "" : " (it has ended)");
        return nullptr;
      }
      asio::steady_timer wait(io_, 20ms);
      wait.wait();
    }
    if (url.transport == IceServerTransport::kTcp) {
      auto link = std::make_unique<StreamLink<tcp::socket>>(std::move(socket));
      auto* raw = link.get();
      auto shell = std::make_unique<TurnShell>(std::move(link), options, io_);
      raw->Begin();
      return shell;
    }
    // TLS: trust exactly the throwaway certificate, and check the name.
    tls_ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_ctx_->load_verify_file((dir_.path / "cert.pem").string());
    tls_ctx_->set_verify_mode(asio::ssl::verify_peer);
    auto link = std::make_unique<StreamLink<asio::ssl::stream<tcp::socket>>>(std::move(socket), *tls_ctx_);
    SSL_set1_host(link->stream().native_handle(), "localhost");
    SSL_set_tlsext_host_name(link->stream().native_handle(), "localhost");
    boost::system::error_code ec;
    link->stream().handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      ADD_FAILURE() << "TLS handshake with turnserver: " << ec.message();
      return nullptr;
    }
    auto* raw = link.get();
    auto shell = std::make_unique<TurnShell>(std::move(link), options, io_);
    raw->Begin();
    return shell;
  }

  IceServerURL URL(IceServerTransport t) {
    std::string text;
    switch (t) {
      case IceServerTransport::kUdp: text = fmt::format("turn:127.0.0.1:{}", port_); break;
      case IceServerTransport::kTcp: text = fmt::format("turn:127.0.0.1:{}?transport=tcp", port_); break;
      case IceServerTransport::kTls: text = fmt::format("turns:127.0.0.1:{}", tls_port_); break;
    }
    auto url = ParseIceServerURL(text);
    EXPECT_TRUE(url) << url.error().Text();
    return *url;
  }

  // Allocates and waits for the outcome.
  std::unique_ptr<TurnShell> Allocate(IceServerTransport t) {
    auto shell = Connect(URL(t));
    if (!shell) return nullptr;
    shell->client().Start(base::MonoNow());
    shell->Flush();
    const bool done = RunUntil(io_, [&] { return !shell->events.empty(); });
    if (!done) {
      ADD_FAILURE() << Name(t) << ": no answer to Allocate";
      return nullptr;
    }
    for (const auto& f : shell->Events<TurnFailed>()) ADD_FAILURE() << Name(t) << ": " << f.reason.Text();
    if (shell->Events<TurnAllocated>().size() != 1) return nullptr;
    return shell;
  }

  TempDir dir_;
  asio::io_context io_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<Coturn> server_;
  std::unique_ptr<asio::ssl::context> tls_ctx_;
};

TEST_P(CoturnTest, RelaysToAPeerBySendIndicationAndChannel) {
  auto shell = Allocate(GetParam());
  ASSERT_TRUE(shell);
  TurnClient& client = shell->client();
  const TurnAllocated allocated = shell->Events<TurnAllocated>()[0];
  EXPECT_EQ(allocated.relayed.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(allocated.relayed.port(), 0);
  EXPECT_GT(allocated.lifetime_seconds, 0u);
  ASSERT_TRUE(allocated.mapped);
  EXPECT_EQ(fmt::format("{}:{}", allocated.mapped->address().to_string(), allocated.mapped->port()),
            shell->link().Local());

  UdpPeer peer(io_);
  client.CreatePermission(peer.endpoint().address(), base::MonoNow());
  shell->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return client.HasPermission(peer.endpoint().address()); }));

  // Out through a Send indication, back through a Data indication.
  ASSERT_TRUE(client.SendTo(peer.endpoint(), ToBytes("through a send indication"), base::MonoNow()));
  shell->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return peer.received.size() == 1; }));
  EXPECT_EQ(peer.received[0].first, allocated.relayed);
  EXPECT_EQ(peer.received[0].second, ToBytes("through a send indication"));
  peer.SendTo(allocated.relayed, ToBytes("back in a data indication"));
  ASSERT_TRUE(RunUntil(io_, [&] { return !shell->Events<TurnDataFromPeer>().empty(); }));
  EXPECT_EQ(shell->Events<TurnDataFromPeer>()[0].peer, peer.endpoint());
  EXPECT_EQ(shell->Events<TurnDataFromPeer>()[0].data, ToBytes("back in a data indication"));

  // The same over a channel, with an odd size so that the stream padding shows.
  ASSERT_TRUE(client.BindChannel(peer.endpoint(), base::MonoNow()));
  shell->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return client.ChannelBound(peer.endpoint()); }));
  ASSERT_TRUE(client.SendTo(peer.endpoint(), ToBytes("over channel"), base::MonoNow()));
  ASSERT_TRUE(client.SendTo(peer.endpoint(), ToBytes("odd"), base::MonoNow()));
  shell->Flush();
  EXPECT_EQ(shell->sent.back()[0] & 0xF0, 0x40) << "ChannelData once the channel is bound";
  ASSERT_TRUE(RunUntil(io_, [&] { return peer.received.size() == 3; }));
  EXPECT_EQ(peer.received[1].second, ToBytes("over channel"));
  EXPECT_EQ(peer.received[2].second, ToBytes("odd"));
  peer.SendTo(allocated.relayed, ToBytes("back over the channel"));
  peer.SendTo(allocated.relayed, ToBytes("x"));
  ASSERT_TRUE(RunUntil(io_, [&] { return shell->Events<TurnDataFromPeer>().size() == 3; }));
  EXPECT_EQ(shell->Events<TurnDataFromPeer>()[1].data, ToBytes("back over the channel"));
  EXPECT_EQ(shell->Events<TurnDataFromPeer>()[2].data, ToBytes("x"));
  EXPECT_EQ(shell->Events<TurnDataFromPeer>()[2].peer, peer.endpoint());

  client.Close(base::MonoNow());
  shell->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return !shell->Events<TurnClosed>().empty(); }));
  EXPECT_TRUE(shell->Events<TurnFailed>().empty());
  EXPECT_EQ(shell->link().error, "");
}

TEST_P(CoturnTest, WrongPasswordIsRefused) {
  auto shell = Connect(URL(GetParam()), "wrong");
  ASSERT_TRUE(shell);
  shell->client().Start(base::MonoNow());
  shell->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return !shell->events.empty(); }));
  auto failed = shell->Events<TurnFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason.Text(), "TURN Allocate refused: 401 Unauthorized (wrong user name or password)");
}

INSTANTIATE_TEST_SUITE_P(Transports, CoturnTest,
                         ::testing::Values(IceServerTransport::kUdp, IceServerTransport::kTcp,
                                           IceServerTransport::kTls),
                         [](const auto& info) { return std::string(Name(info.param)); });

// Two allocations, over UDP and TLS, relay to each other through their relayed addresses.
class CoturnPairTest : public CoturnTest {
 protected:
  bool NeedsTls() const override { return true; }
};

TEST_P(CoturnPairTest, TwoAllocationsRelayToEachOther) {
  auto a = Allocate(IceServerTransport::kUdp);
  auto b = Allocate(GetParam());
  ASSERT_TRUE(a && b);
  const udp::endpoint ra = a->Events<TurnAllocated>()[0].relayed;
  const udp::endpoint rb = b->Events<TurnAllocated>()[0].relayed;
  ASSERT_NE(ra, rb);
  a->client().CreatePermission(rb.address(), base::MonoNow());
  a->Flush();
  b->client().CreatePermission(ra.address(), base::MonoNow());
  b->Flush();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return a->client().HasPermission(rb.address()) && b->client().HasPermission(ra.address()); }));

  ASSERT_TRUE(a->client().SendTo(rb, ToBytes("a to b"), base::MonoNow()));
  a->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return !b->Events<TurnDataFromPeer>().empty(); }));
  EXPECT_EQ(b->Events<TurnDataFromPeer>()[0].peer, ra);
  EXPECT_EQ(b->Events<TurnDataFromPeer>()[0].data, ToBytes("a to b"));

  ASSERT_TRUE(b->client().BindChannel(ra, base::MonoNow()));
  b->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return b->client().ChannelBound(ra); }));
  ASSERT_TRUE(b->client().SendTo(ra, ToBytes("b to a on a channel"), base::MonoNow()));
  b->Flush();
  ASSERT_TRUE(RunUntil(io_, [&] { return !a->Events<TurnDataFromPeer>().empty(); }));
  EXPECT_EQ(a->Events<TurnDataFromPeer>()[0].peer, rb);
  EXPECT_EQ(a->Events<TurnDataFromPeer>()[0].data, ToBytes("b to a on a channel"));
}

INSTANTIATE_TEST_SUITE_P(Transports, CoturnPairTest,
                         ::testing::Values(IceServerTransport::kTcp, IceServerTransport::kTls),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace fernlight::webrtc
