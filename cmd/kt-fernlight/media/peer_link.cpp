#include <utility>

#include "cmd/kt-fernlight/media/hub.h"

namespace fernlight::app {
namespace {

class peerLink final : public viewerLink {
 public:
  peerLink(std::shared_ptr<rtc::Peer> p, std::string codec) : p_(std::move(p)), codec_(std::move(codec)) {}

  base::Error AddCandidate(const rtc::Candidate& c) override { return p_->AddCandidate(c); }
  void Close() override { p_->Close(); }
  void CloseQuietly() override { p_->CloseQuietly(); }
  base::Error HandleOffer(std::string_view sdp) override { return p_->HandleOffer(sdp); }
  std::string Participant() const override { return p_->Participant(); }
  void RequestKeyframe() override { p_->RequestKeyframe(); }
  base::Error SendBinary(std::span<const std::uint8_t> data) override { return p_->SendBinary(data); }
  base::Error SendText(std::string_view text) override { return p_->SendText(text); }
  bool WantsKeyframe() override { return p_->WantsKeyframe(); }
  base::Error WriteSample(std::span<const std::uint8_t> au, base::Duration d) override {
    return p_->WriteSample(au, d);
  }
  std::string Codec() const override { return codec_; }
  bool HasAudio() const override { return p_->HasAudio(); }
  base::Error WriteAudio(std::span<const std::uint8_t> packet, base::Duration d) override {
    return p_->WriteAudio(packet, d);
  }

 private:
  std::shared_ptr<rtc::Peer> p_;
  std::string codec_;
};

}  // namespace

viewerMaker peerViewers(base::Logger log) {
  return [log](viewerConfig c) -> base::Result<std::shared_ptr<viewerLink>> {
    rtc::PeerConfig pc;
    pc.Participant = c.participant;
    pc.ICE = std::move(c.ice);
    pc.Codec = c.codec;
    pc.Send = std::move(c.send);
    pc.OnData = std::move(c.onData);
    pc.OnClosed = std::move(c.onClosed);
    pc.Audio = c.audio;
    pc.Loopback = false;
    pc.Log = log;
    pc.OnLink = std::move(c.onLink);
    auto p = rtc::Peer::NewPeer(std::move(pc));
    if (!p) return base::Fail(p.error());
    return std::make_shared<peerLink>(std::move(*p), c.codec);
  };
}

}  // namespace fernlight::app
