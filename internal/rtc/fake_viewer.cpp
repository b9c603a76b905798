#include "internal/rtc/fake_viewer.h"

#include "internal/rtc/envelope.h"
#include "internal/webrtc/core/fake_offerer.h"

namespace fernlight::rtc::testing {

struct FakeViewer::State {
  std::unique_ptr<webrtc::testing::FakeOfferer> offerer;
};

base::Result<std::unique_ptr<FakeViewer>> FakeViewer::Create(MessageFunc onMessage) {
  webrtc::testing::FakeOffererOptions options;
  options.on_message = std::move(onMessage);
  auto o = webrtc::testing::FakeOfferer::Create(std::move(options));
  if (!o) return base::Fail(o.error());
  auto st = std::make_unique<State>();
  st->offerer = std::move(*o);
  return std::unique_ptr<FakeViewer>(new FakeViewer(std::move(st)));
}

FakeViewer::FakeViewer(std::unique_ptr<State> st) : st_(std::move(st)) {}
FakeViewer::~FakeViewer() = default;

std::string FakeViewer::Offer() const {
  base::Result<std::string> text = Marshal(Envelope{.V = 1, .Kind = "offer", .SDP = st_->offerer->Offer()});
  return text ? *text : std::string();
}

std::string FakeViewer::Bye() {
  base::Result<std::string> text = Marshal(Envelope{.V = 1, .Kind = "bye"});
  return text ? *text : std::string();
}

base::Error FakeViewer::Take(std::string_view envelope) {
  base::Result<Envelope> e = Parse(envelope);
  if (!e) return e.error();
  if (e->Kind == "answer") return st_->offerer->SetAnswer(e->SDP);
  if (e->Kind == "candidate") st_->offerer->AddCandidate(e->Candidate->Candidate);
  return {};
}

bool FakeViewer::WaitChannelOpen(std::chrono::milliseconds limit) { return st_->offerer->WaitChannelOpen(limit); }

void FakeViewer::SendText(std::string text) { st_->offerer->SendText(std::move(text)); }

std::string FakeViewer::Failure() const { return st_->offerer->Failure(); }

}  // namespace fernlight::rtc::testing
