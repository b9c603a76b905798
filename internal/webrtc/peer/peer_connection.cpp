// The connection on its network thread: start and end, the offer and the answer,
// the sockets and TURN servers as bases of the core, and the pump that drains the
// core after every input and hands its events to the event thread.
#include "internal/webrtc/peer/peer_connection_impl.h"

#include <fmt/format.h>

#include "internal/webrtc/peer/transport/ice_interfaces.h"

namespace fernlight::webrtc {

void PeerConnection::Impl::start() {
  work.emplace(io.get_executor());
  events = std::make_shared<EventQueue>(log);
  events->start();
  std::promise<std::thread::id> id;
  auto idFuture = id.get_future();
  net = base::Thread(
      "webrtc network",
      [this, &id] {
        id.set_value(std::this_thread::get_id());
        runNetwork();
      },
      log);
  netId = idFuture.get();
}

// A handler of the network thread that throws ends the connection in order: the
// error is logged, the connection closes as if Close() had been called, and what
// is queued still runs, so that no caller waits for ever on its answer.
void PeerConnection::Impl::runNetwork() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log.Error("the network thread failed; the connection closes", {{"error", e.what()}});
    } catch (...) {
      log.Error("the network thread failed; the connection closes", {{"error", "unknown exception"}});
    }
    endAfterFailure();
  }
}

void PeerConnection::Impl::endAfterFailure() {
  {
    std::lock_guard lock(mu);
    if (!closing) {
      closing = true;
      asio::post(io, [this] { teardown(); });
      return;
    }
  }
  if (!tearingDown) return;  // the teardown that close() posted is still to come
  // The teardown itself failed: what it had left to do that others wait for.
  closed = true;
  setState(PeerConnectionState::kClosed);
  work.reset();
}

// Every caller waits for the end, not only the first: an owner that destroys the
// connection while a handler closes it must not free what that close still uses.
void PeerConnection::Impl::close() {
  std::shared_ptr<Ticker> t;
  {
    std::lock_guard lock(mu);
    if (!closing) {
      closing = true;
      asio::post(io, [this] { teardown(); });
    }
    t = std::move(tick);
  }
  if (t) t->stop();
  {
    std::lock_guard lock(joinMu);
    net.Join();
  }
  events->finish();
}

void PeerConnection::Impl::teardown() {
  tearingDown = true;
  const base::MonoTime now = base::MonoNow();
  core->Close(now);  // a DTLS close_notify and an SCTP abort
  drainCore(now);
  for (auto& t : turns) {
    if (!t->client) continue;
    t->client->Close(now);
    while (auto out = t->client->PollTransmit()) t->link->SendNow(*out);
  }
  for (auto& [id, h] : hosts) h->Close();
  for (auto& t : turns) t->link->Close();
  timer.cancel();
  resolver.CancelAll();
  closed = true;
  setState(PeerConnectionState::kClosed);
  work.reset();
}

// ---- offer and answer --------------------------------------------------------------

base::Error PeerConnection::Impl::setOffer(std::string_view sdp) {
  if (base::Error err = core->SetRemoteOffer(sdp)) return err;
  std::lock_guard lock(mu);
  offerVideo = core->OfferHasRoomFor(TrackKind::kVideo);
  offerAudio = core->OfferHasRoomFor(TrackKind::kAudio);
  videoSection = core->OfferHasSection(TrackKind::kVideo);
  audioSection = core->OfferHasSection(TrackKind::kAudio);
  return {};
}

// Server names are resolved in the background: neither the caller nor the
// network thread waits for a name server. The bases end once every name is
// resolved and every TURN allocation is made or given up.
base::Result<std::string> PeerConnection::Impl::answer() {
  const base::MonoTime now = base::MonoNow();
  base::Result<std::string> sdp = core->CreateAnswer(now);
  if (!sdp) return sdp;
  for (auto& t : tracks) {
    t->payloadType = core->TrackPayloadType(t->index);
    t->negotiated = core->TrackNegotiated(t->index);
  }

  std::vector<asio::ip::address> addresses;
  if (config.host_addresses) {
    for (const std::string& text : *config.host_addresses) {
      boost::system::error_code ec;
      const asio::ip::address a = asio::ip::make_address(text, ec);
      if (ec) {
        log.Warn("a host address that does not parse", {{"address", text}, {"error", ec.message()}});
        continue;
      }
      addresses.push_back(a);
    }
  } else if (auto listed = ListHostAddresses({config.loopback})) {
    for (const HostAddress& h : *listed) addresses.push_back(h.address);
  } else {
    log.Warn("the network interfaces could not be listed", {{"error", listed.error()}});
  }
  for (const auto& addr : addresses) openHost(addr, now);
  for (const IceServer& s : config.ice_servers) {
    for (const std::string& text : s.urls) {
      base::Result<IceServerURL> url = ParseIceServerURL(text);
      if (!url) {
        log.Warn("ICE server address not usable", {{"url", text}, {"error", url.error()}});
        continue;
      }
      if (url->IsTurn()) {
        startTurn(*url, s);
      } else if (url->transport == IceServerTransport::kUdp) {  // STUN over TLS brings nothing for UDP candidates
        resolveStun(*url, text);
      }
    }
  }
  maybeEndBases();
  pump(now);
  return sdp;
}

void PeerConnection::Impl::resolveStun(const IceServerURL& url, const std::string& text) {
  ++resolving;
  resolver.Resolve<udp>(url.host, url.port,
                        [this, text](boost::system::error_code ec, const udp::resolver::results_type& found) {
                          --resolving;
                          const base::MonoTime now = base::MonoNow();
                          if (ec) {
                            log.Warn("STUN server not found", {{"url", text}, {"error", ec.message()}});
                          } else {
                            for (const auto& e : found) core->AddStunServer(e.endpoint(), now);
                          }
                          maybeEndBases();
                          pump(now);
                        });
}

void PeerConnection::Impl::maybeEndBases() {
  if (basesEnded || resolving > 0) return;
  for (auto& t : turns) {
    if (!t->done) return;
  }
  basesEnded = true;
  core->EndOfBases(base::MonoNow());
}

base::Error PeerConnection::Impl::addRemote(const IceCandidateInit& c) {
  const base::MonoTime now = base::MonoNow();
  base::Error err = core->AddRemoteCandidate(c, now);
  pump(now);
  return err;
}

// ---- sockets -------------------------------------------------------------------

void PeerConnection::Impl::openHost(const asio::ip::address& a, base::MonoTime now) {
  base::Result<std::unique_ptr<HostSocket>> h = HostSocket::Open(io, a);
  if (!h) {
    log.Debug("no socket on this address", {{"address", a.to_string()}, {"error", h.error()}});
    return;
  }
  const BaseId id = nextBase++;
  if (!core->AddBase(id, (*h)->Local(), CandidateType::kHost, std::nullopt, now)) return;
  (*h)->Receive([this, id](const udp::endpoint& from, std::span<const std::uint8_t> data) {
    if (closed) return;
    const base::MonoTime now = base::MonoNow();
    core->HandleDatagram(id, from, data, now);
    pump(now);
  });
  hosts.emplace(id, std::move(*h));
}

void PeerConnection::Impl::transmit(BaseId base, const udp::endpoint& to, std::span<const std::uint8_t> data,
                                    base::MonoTime now) {
  transmitRun(base, to, std::span(&data, 1), now);
}

void PeerConnection::Impl::transmitRun(BaseId base, const udp::endpoint& to, std::span<const ByteView> data,
                                       base::MonoTime now) {
  if (auto it = hosts.find(base); it != hosts.end()) {
    const DatagramSendReport r = it->second->Send(to, data);
    for (std::size_t i = 0; i < r.failed; ++i) core->NoteSendError();
    return;
  }
  for (auto& t : turns) {
    if (t->base == base && t->client) {
      for (ByteView d : data) {
        if (!t->client->SendTo(to, d, now)) core->NoteSendError();
      }
      return;
    }
  }
}

void PeerConnection::Impl::transmitBatch(const RtpBatch& batch, base::MonoTime now) {
  if (closed) return;
  run.clear();
  for (const RtpBatch::Datagram& d : batch.Datagrams()) run.push_back(batch.DatagramBytes(d));
  if (!run.empty()) transmitRun(batch.DatagramBase(), FromDatagramAddress(batch.DatagramTo()), run, now);
}

void PeerConnection::Impl::startTurn(const IceServerURL& url, const IceServer& server) {
  auto t = std::make_unique<turnEntry>();
  TurnClientOptions o;
  o.transport = url.transport;
  o.username = server.username;
  o.password = server.credential;
  t->client = std::make_unique<TurnClient>(o);
  t->link = std::make_unique<TurnTransport>(io, resolver, url, log);
  const std::size_t i = turns.size();
  turnEntry* e = t.get();
  turns.push_back(std::move(t));
  e->link->Start({
      .up =
          [this, e] {
            if (closed) return;
            const base::MonoTime now = base::MonoNow();
            e->client->Start(now);
            pump(now);
          },
      .input =
          [this, e](std::span<const std::uint8_t> data) {
            if (closed || !e->client) return;
            const base::MonoTime now = base::MonoNow();
            e->client->HandleInput(data, now);
            pump(now);
          },
      .down =
          [this, i, e](bool ended) {
            if (closed) return;
            if (ended) e->client.reset();
            turnDone(i);
            pump(base::MonoNow());
          },
  });
}

void PeerConnection::Impl::turnDone(std::size_t i) {
  turns[i]->done = true;
  maybeEndBases();
}

// ---- the pump ------------------------------------------------------------------

void PeerConnection::Impl::pump(base::MonoTime now) {
  if (pumping || closed) return;  // a core's output that feeds another core comes back here
  pumping = true;
  for (int round = 0; round < 64; ++round) {
    bool busy = drainCore(now);
    busy |= pumpTurn(now);
    if (!busy) break;
  }
  pumping = false;
  // What the channels' sends have posted and this thread has not run yet waits
  // too: a call-back must not run between a send and its arrival here.
  std::size_t posted = 0;
  for (auto& [id, st] : open) {
    st->sctpBuffered = core->BufferedAmount(id);
    posted += st->queued;
  }
  const std::optional<SctpDrain> d = core->DataDrain(now);
  std::function<void()> drained;
  {
    std::lock_guard lock(mu);
    counters = core->Counters();
    link = core->Link();
    if (d) drain = *d;
    if (drainWaiter && drain.waiting + posted < drainBelow) drained = std::exchange(drainWaiter, {});
  }
  if (drained) dispatch(std::move(drained));
  arm();
}

bool PeerConnection::Impl::drainCore(base::MonoTime now) {
  bool busy = false;
  drained.clear();
  while (auto t = core->PollTransmit()) drained.push_back(std::move(*t));
  // In order, each run from one base to one address in one go.
  for (std::size_t i = 0; i < drained.size();) {
    busy = true;
    run.clear();
    std::size_t j = i;
    for (; j < drained.size() && drained[j].base == drained[i].base && drained[j].to == drained[i].to; ++j) {
      run.push_back(drained[j].data);
    }
    transmitRun(drained[i].base, drained[i].to, run, now);
    i = j;
  }
  for (CoreTransmit& t : drained) core->RecycleTransmit(std::move(t.data));
  while (auto ev = core->PollEvent()) {
    busy = true;
    onCoreEvent(*ev, now);
  }
  return busy;
}

void PeerConnection::Impl::onCoreEvent(CoreEvent& ev, base::MonoTime now) {
  const auto candidateHandler = [this] {
    std::lock_guard lock(mu);
    return onCandidate;
  };
  const auto closeChannel = [this](std::uint16_t id) {
    auto it = open.find(id);
    if (it == open.end()) return;
    auto st = it->second;
    open.erase(it);
    if (!st->open.exchange(false)) return;
    dispatch([st] {
      std::function<void()> f;
      {
        std::lock_guard lock(st->mu);
        f = st->onClose;
      }
      if (f) f();
    });
  };
  if (auto* c = std::get_if<CoreLocalCandidate>(&ev)) {
    if (auto f = candidateHandler()) dispatch([f, init = c->candidate] { f(init); });
  } else if (std::holds_alternative<CoreGatheringDone>(ev)) {
    if (auto f = candidateHandler()) dispatch([f] { f(std::nullopt); });
  } else if (auto* s = std::get_if<CoreStateChanged>(&ev)) {
    setState(s->state);
  } else if (auto* p = std::get_if<CoreSelectedPair>(&ev)) {
    {
      std::lock_guard lock(mu);
      selected = CandidatePairTypes{p->pair.local.type, p->pair.remote.type};
    }
    for (auto& t : turns) {
      // Later datagrams to this peer go over a channel: four bytes instead of 36.
      if (t->base == p->pair.base && t->client) {
        base::Ignore(t->client->BindChannel(p->pair.remote.Endpoint(), now),
                     "without a channel the datagrams go as send indications, only larger");
      }
    }
  } else if (auto* o = std::get_if<CoreChannelOpened>(&ev)) {
    auto st = std::make_shared<DataChannel::State>();
    st->pc = weak_from_this();
    st->id = o->id;
    st->label = o->label;
    st->maxMessage = core->MaxMessageSize();
    st->open = true;
    open[st->id] = st;
    std::function<void(DataChannel)> f;
    {
      std::lock_guard lock(mu);
      f = onChannel;
    }
    dispatch([f, st] {
      if (f) f(DataChannel(st));
      std::function<void()> opened;
      {
        std::lock_guard lock(st->mu);
        opened = st->onOpen;
      }
      if (opened && st->open) opened();
    });
  } else if (auto* m = std::get_if<CoreChannelMessage>(&ev)) {
    auto it = open.find(m->id);
    if (it == open.end()) return;
    dispatch([st = it->second, data = std::move(m->data), text = m->is_text] {
      DataChannel::MessageHandler f;
      {
        std::lock_guard lock(st->mu);
        f = st->onMessage;
      }
      if (f) f(data, text);
    });
  } else if (auto* c = std::get_if<CoreChannelClosed>(&ev)) {
    closeChannel(c->id);
  } else if (std::holds_alternative<CoreKeyframeRequest>(ev)) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = onKeyframe;
    }
    if (f) dispatch(std::move(f));
  }
}

bool PeerConnection::Impl::pumpTurn(base::MonoTime now) {
  bool busy = false;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    turnEntry* e = turns[i].get();
    if (!e->client) continue;
    while (auto out = e->client->PollTransmit()) {
      busy = true;
      e->link->Queue(std::move(*out));
    }
    for (std::size_t k = e->link->Flush(); k > 0; --k) core->NoteSendError();
    while (auto ev = e->client->PollEvent()) {
      busy = true;
      if (auto* a = std::get_if<TurnAllocated>(&*ev)) {
        e->base = nextBase++;
        (void)core->AddBase(e->base, a->relayed, CandidateType::kRelay, a->mapped, now);
        turnDone(i);
      } else if (auto* d = std::get_if<TurnDataFromPeer>(&*ev)) {
        if (e->base) core->HandleDatagram(e->base, d->peer, d->data, now);
      } else if (auto* f = std::get_if<TurnFailed>(&*ev)) {
        log.Warn("TURN allocation failed", {{"url", FormatIceServerURL(e->link->URL())}, {"error", f->reason}});
        turnDone(i);
      }
    }
  }
  return busy;
}

void PeerConnection::Impl::setState(PeerConnectionState s) {
  std::function<void(PeerConnectionState)> f;
  {
    std::lock_guard lock(mu);
    // Failed and closed are for good; only closing follows a failure.
    if (s == state || state == PeerConnectionState::kClosed ||
        (state == PeerConnectionState::kFailed && s != PeerConnectionState::kClosed)) {
      return;
    }
    state = s;
    f = onState;
  }
  if (f) dispatch([f, s] { f(s); });
}

// The timer is moved only when the next deadline comes earlier than the one it
// waits for: most packets change nothing, and a wake-up that finds nothing due
// only sets the timer again.
void PeerConnection::Impl::arm() {
  if (closed) return;
  std::optional<base::MonoTime> next = core->NextDeadline();
  for (auto& t : turns) {
    if (!t->client) continue;
    if (auto d = t->client->NextTimeout(); d && (!next || *d < *next)) next = d;
  }
  if (!next || (armedAt && *armedAt <= *next)) return;
  armedAt = next;
  const std::uint64_t generation = ++timerGeneration;
  timer.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(next->time_since_epoch())));
  timer.async_wait([this, generation](boost::system::error_code ec) {
    if (ec || closed || generation != timerGeneration) return;
    onTimer();
  });
}

void PeerConnection::Impl::onTimer() {
  armedAt.reset();
  const base::MonoTime now = base::MonoNow();
  core->HandleTimeout(now);
  for (auto& t : turns) {
    if (t->client && t->client->NextTimeout() && *t->client->NextTimeout() <= now) t->client->HandleTimeout(now);
  }
  pump(now);
}
}  // namespace fernlight::webrtc
