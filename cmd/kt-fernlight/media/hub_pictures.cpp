// Pictures that fit every JPEG viewer: each offer says how large a data-channel
// message its side takes, and a picture that one viewer cannot take must not go
// to it at all, since its frame text would then wait for a picture that never
// comes.
#include <charconv>
#include <limits>

#include "cmd/kt-fernlight/media/hub.h"
#include "cmd/kt-fernlight/media/hub_state.h"
#include "internal/base/text.h"

namespace fernlight::app {
namespace {

// What a peer takes when its offer names no limit (RFC 8841).
constexpr std::size_t kDefaultMessageLimit = 65536;

}  // namespace

std::size_t offerMessageLimit(std::string_view sdp) {
  bool application = false;
  std::size_t limit = kDefaultMessageLimit;
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      application = line.starts_with("m=application ");
      continue;
    }
    constexpr std::string_view kAttr = "a=max-message-size:";
    if (!application || !line.starts_with(kAttr)) continue;
    const std::string_view value = base::TrimSpace(line.substr(kAttr.size()));
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) return 0;  // more than anything sent here
    if (ec != std::errc() || ptr != value.data() + value.size()) continue;
    if (n > std::numeric_limits<std::size_t>::max()) return 0;
    limit = static_cast<std::size_t>(n);
  }
  return limit;
}

void screenMedia::state::noteMessageLimit(const std::string& participant, std::string_view offerSDP) {
  const std::size_t limit = offerMessageLimit(offerSDP);
  std::lock_guard lock(limitsMu_);
  limits_[participant] = limit;
}

std::size_t screenMedia::state::messageLimit(std::string_view participant) {
  std::lock_guard lock(limitsMu_);
  auto it = limits_.find(participant);
  return it == limits_.end() ? kDefaultMessageLimit : it->second;
}

std::size_t screenMedia::state::pictureLimit() {
  std::size_t least = 0;
  for (auto& l : links()) {
    if (l->Codec() == "h264") continue;
    const std::size_t limit = messageLimit(l->Participant());
    if (limit != 0 && (least == 0 || limit < least)) least = limit;
  }
  return least;
}

}  // namespace fernlight::app
