#include "internal/webrtc/dtls/fake_dtls_network.h"

#include <chrono>
#include <stdexcept>

namespace fernlight::webrtc {
namespace {

std::optional<SrtpKeys> keysIn(const std::vector<DtlsEvent>& events) {
  for (const auto& e : events) {
    if (const auto* c = std::get_if<DtlsConnected>(&e)) return c->keys;
  }
  return std::nullopt;
}

}  // namespace

FakeDtlsNetwork::FakeDtlsNetwork(std::function<void(DtlsConfig&, DtlsConfig&)> adjust) {
  auto clientCert = Certificate::Generate();
  auto serverCert = Certificate::Generate();
  if (!clientCert || !serverCert) throw std::runtime_error("certificate generation failed");
  DtlsConfig c;
  c.role = DtlsRole::kClient;
  c.remote_fingerprint = serverCert->Fingerprint();
  DtlsConfig s;
  s.role = DtlsRole::kServer;
  s.remote_fingerprint = clientCert->Fingerprint();
  if (adjust) adjust(c, s);
  auto client = DtlsTransport::Create(*clientCert, c);
  auto server = DtlsTransport::Create(*serverCert, s);
  if (!client) throw std::runtime_error(client.error().Text());
  if (!server) throw std::runtime_error(server.error().Text());
  client_.emplace(std::move(*client));
  server_.emplace(std::move(*server));
}

std::vector<WireDatagram> FakeDtlsNetwork::Collect() {
  std::vector<WireDatagram> out;
  std::size_t ci = client_sent.size();
  std::size_t si = server_sent.size();
  while (auto d = client_->PollTransmit()) {
    client_sent.push_back(*d);
    out.push_back({true, ci++, std::move(*d)});
  }
  while (auto d = server_->PollTransmit()) {
    server_sent.push_back(*d);
    out.push_back({false, si++, std::move(*d)});
  }
  while (auto e = client_->PollEvent()) client_events.push_back(std::move(*e));
  while (auto e = server_->PollEvent()) server_events.push_back(std::move(*e));
  return out;
}

void FakeDtlsNetwork::Deliver(const std::vector<WireDatagram>& datagrams) {
  for (const auto& d : datagrams) {
    (d.from_client ? *server_ : *client_).HandleDatagram(d.bytes, now_);
  }
}

bool FakeDtlsNetwork::Run(const std::function<bool()>& done) {
  if (!started_) {
    started_ = true;
    client_->Start(now_);
    server_->Start(now_);
  }
  // OpenSSL's retransmission timer runs on the real clock, so a run that needs
  // a retransmission takes as long as the (short) time-out really lasts; this
  // bound only keeps a broken test from running forever.
  const auto realLimit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int step = 0; step < 1000000; ++step) {
    auto batch = Collect();
    if (done()) return true;
    if (!batch.empty()) {
      Deliver(wire ? wire(std::move(batch)) : batch);
      continue;
    }
    if (std::chrono::steady_clock::now() > realLimit) return false;
    std::optional<base::MonoTime> next = client_->NextTimeout();
    if (auto s = server_->NextTimeout(); s && (!next || *s < *next)) next = s;
    if (!next) return done();
    if (*next > now_) now_ = *next;
    client_->HandleTimeout(now_);
    server_->HandleTimeout(now_);
  }
  return done();
}

bool FakeDtlsNetwork::RunUntilConnected() {
  return Run([this] { return client_->State() == DtlsState::kConnected && server_->State() == DtlsState::kConnected; });
}

std::optional<SrtpKeys> FakeDtlsNetwork::ClientKeys() const { return keysIn(client_events); }
std::optional<SrtpKeys> FakeDtlsNetwork::ServerKeys() const { return keysIn(server_events); }

}  // namespace fernlight::webrtc
