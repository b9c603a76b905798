// libFuzzer target for ParseSDP and BuildAnswer. Beyond "no crash" it checks:
// - a description that was read, written and read again writes the same text;
// - an answer, when one is made, reads back as the description it was made
//   from, names every offered m-line once in order, and bundles exactly the
//   sections it accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/webrtc/sdp/sdp.h"
#include "internal/webrtc/sdp/sdp_answer.h"

namespace {

using namespace fernlight;

[[noreturn]] void broken(const char* what, std::string_view input, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n%s\n", what, base::Quote(input).c_str(), detail.c_str());
  std::abort();
}

webrtc::AnswerOptions Options(bool audio) {
  webrtc::AnswerOptions o;
  o.ice_ufrag = "Fuzz";
  o.ice_pwd = "abcdefghijklmnopqrstuv";
  o.fingerprint = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
  o.send_audio = audio;
  o.video_ssrc = 1;
  o.audio_ssrc = 2;
  o.cname = "fuzz";
  return o;
}

void checkAnswer(std::string_view input, const webrtc::SessionDescription& offer, bool audio) {
  auto answer = webrtc::BuildAnswer(offer, Options(audio));
  if (!answer) return;
  auto again = webrtc::ParseSDP(answer->sdp);
  if (!again) broken("answer does not read back", input, again.error().Text());
  if (!(*again == answer->description)) broken("answer reads back differently", input, answer->sdp);
  if (answer->media.size() != offer.media.size() || again->media.size() != offer.media.size()) {
    broken("answer does not answer every m-line", input, answer->sdp);
  }
  std::vector<std::string> accepted;
  for (size_t i = 0; i < answer->media.size(); ++i) {
    const auto& n = answer->media[i];
    if (n.index != i) broken("negotiated media out of order", input);
    if (n.accepted) accepted.push_back(n.mid);
    if ((again->media[i].port != 0) != n.accepted) broken("port and acceptance disagree", input, answer->sdp);
  }
  if (again->groups.size() != 1 || again->groups[0].mids != accepted)
    broken("bundle group is not the accepted mids", input, answer->sdp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto d = webrtc::ParseSDP(input);
  if (!d) return 0;
  const std::string text = webrtc::WriteSDP(*d);
  auto again = webrtc::ParseSDP(text);
  if (!again) broken("written text does not read back", input, text + "\n" + again.error().Text());
  if (webrtc::WriteSDP(*again) != text) broken("writing is not stable", input, text);
  checkAnswer(input, *d, false);
  checkAnswer(input, *d, true);
  return 0;
}
