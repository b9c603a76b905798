#include "cmd/kt-fernlight/media/fake_viewers.h"

#include <algorithm>

namespace fernlight::app {

base::Error FakeSoundViewer::SendText(std::string_view text) {
  std::lock_guard lock(mu_);
  texts_.emplace_back(text);
  return {};
}

base::Error FakeSoundViewer::WriteAudio(std::span<const std::uint8_t> packet, base::Duration duration) {
  std::lock_guard lock(mu_);
  packets_.emplace_back(packet.begin(), packet.end());
  durations_.push_back(duration);
  return writeErr_;
}

void FakeSoundViewer::FailWrites(base::Error err) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
}

std::vector<std::string> FakeSoundViewer::Texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

std::vector<std::vector<std::uint8_t>> FakeSoundViewer::Packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

std::vector<base::Duration> FakeSoundViewer::Durations() const {
  std::lock_guard lock(mu_);
  return durations_;
}

base::Error FakeTextViewer::SendText(std::string_view text) {
  std::lock_guard lock(mu_);
  texts_.emplace_back(text);
  return {};
}

std::vector<std::string> FakeTextViewer::Texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

std::shared_ptr<FakeSoundViewer> FakeFeatureViewers::Add(std::string participant, bool hasAudio) {
  auto v = std::make_shared<FakeSoundViewer>(hasAudio);
  std::lock_guard lock(mu_);
  table_.push_back({std::move(participant), v});
  return v;
}

std::shared_ptr<FakeTextViewer> FakeFeatureViewers::AddTextOnly(std::string participant) {
  auto v = std::make_shared<FakeTextViewer>();
  std::lock_guard lock(mu_);
  table_.push_back({std::move(participant), v});
  return v;
}

void FakeFeatureViewers::Remove(std::string_view participant) {
  std::lock_guard lock(mu_);
  std::erase_if(table_, [&](const featureViewer& v) { return v.participant == participant; });
}

std::vector<featureViewer> FakeFeatureViewers::viewers() {
  std::lock_guard lock(mu_);
  return table_;
}

std::shared_ptr<featureLink> FakeFeatureViewers::viewer(std::string_view participant) {
  std::lock_guard lock(mu_);
  for (const auto& v : table_) {
    if (v.participant == participant) return v.link;
  }
  return nullptr;
}

}  // namespace fernlight::app
