// A viewer table of stand-in connections for tests of the feature switches: each
// keeps the texts and sound packets it was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/media/features.h"

namespace fernlight::app {

// A connection with or without a sound track. Thread-safe.
class FakeSoundViewer final : public featureLink, public soundWriter {
 public:
  explicit FakeSoundViewer(bool hasAudio) : hasAudio_(hasAudio) {}

  base::Error SendText(std::string_view text) override;
  bool HasAudio() const override { return hasAudio_; }
  base::Error WriteAudio(std::span<const std::uint8_t> packet, base::Duration duration) override;

  // Every WriteAudio from now on fails (after keeping the packet).
  void FailWrites(base::Error err);
  std::vector<std::string> Texts() const;
  std::vector<std::vector<std::uint8_t>> Packets() const;
  std::vector<base::Duration> Durations() const;

 private:
  const bool hasAudio_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<base::Duration> durations_;
  base::Error writeErr_;
};

// A connection that only takes texts (no sound operations at all). Thread-safe.
class FakeTextViewer final : public featureLink {
 public:
  base::Error SendText(std::string_view text) override;
  std::vector<std::string> Texts() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// The table. Thread-safe.
class FakeFeatureViewers final : public featureViewers {
 public:
  std::shared_ptr<FakeSoundViewer> Add(std::string participant, bool hasAudio = true);
  std::shared_ptr<FakeTextViewer> AddTextOnly(std::string participant);
  void Remove(std::string_view participant);

  std::vector<featureViewer> viewers() override;
  std::shared_ptr<featureLink> viewer(std::string_view participant) override;

 private:
  std::mutex mu_;
  std::vector<featureViewer> table_;
};

}  // namespace fernlight::app
