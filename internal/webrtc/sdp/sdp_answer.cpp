#include "internal/webrtc/sdp/sdp_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/base/text.h"

namespace fernlight::webrtc {
namespace {

constexpr std::uint64_t kDefaultMaxMessageSize = 65536;  // when the offer names none
constexpr std::uint16_t kDefaultSctpPort = 5000;
constexpr std::uint32_t kLegacySctpStreams = 65535;

base::Error Refused(std::string why) { return base::NewError(std::move(why)); }

bool IsIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsIceText(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), IsIceChar);
}

// A word that can stand in an attribute value: printable ASCII without blanks.
bool IsWord(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool IsLineText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c != '\r' && c != '\n' && c != '\0'; });
}

bool IsKnownHash(std::string_view algorithm) {
  for (std::string_view k : {"sha-1", "sha-224", "sha-256", "sha-384", "sha-512"}) {
    if (base::EqualFold(algorithm, k)) return true;
  }
  return false;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

base::Result<void> CheckOptions(const AnswerOptions& o) {
  auto bad = [](std::string why) { return base::Fail(base::NewError("answer options: " + why)); };
  if (!IsIceText(o.ice_ufrag, 4, 256)) return bad("ice_ufrag must be 4 to 256 ICE characters");
  if (!IsIceText(o.ice_pwd, 22, 256)) return bad("ice_pwd must be 22 to 256 ICE characters");
  if (!IsWord(o.fingerprint_algorithm)) return bad("no fingerprint hash function");
  if (auto ok = CheckFingerprint(o.fingerprint_algorithm, o.fingerprint); !ok) {
    return bad(ok.error().Text());
  }
  if (o.send_video || o.send_audio) {
    if (!IsWord(o.cname)) return bad("a sending track needs a cname without blanks");
  }
  if (o.send_video && (o.video_ssrc == 0 || !IsWord(o.video_stream) || !IsWord(o.video_track))) {
    return bad("video needs an SSRC, a stream id and a track id");
  }
  if (o.send_audio && (o.audio_ssrc == 0 || !IsWord(o.audio_stream) || !IsWord(o.audio_track))) {
    return bad("sound needs an SSRC, a stream id and a track id");
  }
  if (o.send_video && o.send_audio && o.video_ssrc == o.audio_ssrc) return bad("video and sound share an SSRC");
  const AnswerCodecs& c = o.codecs;
  bool clean = IsLineText(c.video_fmtp) && IsLineText(c.audio_fmtp);
  for (const auto* list : {&c.video_feedback, &c.audio_feedback}) {
    for (const RtcpFeedback& fb : *list) {
      clean = clean && IsWord(fb.type) && (fb.parameter.empty() || IsLineText(fb.parameter));
    }
  }
  for (const auto* list : {&c.video_extensions, &c.audio_extensions}) {
    for (const std::string& uri : *list) clean = clean && IsWord(uri);
  }
  if (!clean) return bad("a codec parameter holds a line break or a blank name");
  return {};
}

struct ProfileLevel {
  std::uint8_t profile = 0;
  std::uint8_t iop = 0;  // constraint_set flags
  std::uint8_t level = 0;
};

std::optional<ProfileLevel> ParseProfileLevelId(std::string_view s) {
  if (s.size() != 6) return std::nullopt;
  std::uint8_t b[3];
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = s[i * 2 + j];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      v = v * 16 + d;
    }
    b[i] = static_cast<std::uint8_t>(v);
  }
  return ProfileLevel{b[0], b[1], b[2]};
}

// The profiles that a constrained-baseline stream satisfies (RFC 6184, table 5).
bool IsConstrainedBaseline(const ProfileLevel& p) {
  return (p.profile == 0x42 && (p.iop & 0x40)) || (p.profile == 0x4d && (p.iop & 0x80)) ||
         (p.profile == 0x58 && (p.iop & 0xc0) == 0xc0);
}

constexpr std::uint8_t kOurLevel = 31;  // level 3.1, as in our 42e01f

// How well an offered H.264 payload type suits us: 0 not at all, 2 exactly 42e01f.
int H264Fit(const MediaDescription& m, int pt) {
  const RtpMap* r = m.FindRtpMap(pt);
  if (!r || !base::EqualFold(r->encoding, "H264") || r->clock_rate != 90000) return 0;
  const Fmtp* f = m.FindFmtp(pt);
  const std::string params = f ? f->parameters : std::string();
  if (FmtpParameter(params, "packetization-mode") != "1") return 0;
  // Without a profile-level-id the receiver means 420010: plain baseline at level 1.
  const std::string id = FmtpParameter(params, "profile-level-id").value_or("420010");
  const auto p = ParseProfileLevelId(id);
  if (!p || !IsConstrainedBaseline(*p)) return 0;
  // With asymmetry each side's level is what it receives; without it the level
  // is shared and ours must not exceed the offer's.
  const bool asymmetric = FmtpParameter(params, "level-asymmetry-allowed") == "1";
  if (!asymmetric && p->level < kOurLevel) return 0;
  return base::EqualFold(id, "42e01f") ? 2 : 1;
}

// A format of an RTP section as a payload type (a description built by hand
// may hold anything).
std::optional<int> FormatPayloadType(const std::string& f) {
  int pt = 0;
  auto r = std::from_chars(f.data(), f.data() + f.size(), pt);
  if (r.ec != std::errc() || r.ptr != f.data() + f.size() || pt < 0 || pt > 127) return std::nullopt;
  return pt;
}

std::optional<int> PickH264(const MediaDescription& m) {
  std::optional<int> best;
  int best_fit = 0;
  for (const std::string& f : m.formats) {
    const auto pt = FormatPayloadType(f);
    if (!pt) continue;
    const int fit = H264Fit(m, *pt);
    if (fit > best_fit) {
      best = *pt;
      best_fit = fit;
    }
  }
  return best;
}

std::optional<int> PickOpus(const MediaDescription& m) {
  for (const std::string& f : m.formats) {
    const auto pt = FormatPayloadType(f);
    const RtpMap* r = pt ? m.FindRtpMap(*pt) : nullptr;
    if (r && base::EqualFold(r->encoding, "opus") && r->clock_rate == 48000 && r->channels == 2) return *pt;
  }
  return std::nullopt;
}

bool IsSecureRtp(const MediaDescription& m) {
  return m.protocol == "UDP/TLS/RTP/SAVPF" || m.protocol == "UDP/TLS/RTP/SAVP" || m.protocol == "RTP/SAVPF" ||
         m.protocol == "RTP/SAVP";
}

Direction EffectiveDirection(const SessionDescription& d, const MediaDescription& m) {
  if (m.direction) return *m.direction;
  if (d.direction) return *d.direction;
  return Direction::kSendRecv;
}

// The offerer receives: we may send.
bool OffererReceives(std::optional<Direction> d) {
  return !d || *d == Direction::kSendRecv || *d == Direction::kRecvOnly;
}

std::optional<Direction> MirroredExtDirection(std::optional<Direction> d) {
  if (!d) return std::nullopt;
  if (*d == Direction::kRecvOnly) return Direction::kSendOnly;
  return *d;
}

// The offer's extmaps for the URIs we support, with the offer's ids.
std::vector<ExtMap> AnswerExtensions(const SessionDescription& offer, const MediaDescription& m,
                                     const std::vector<std::string>& ours) {
  std::vector<ExtMap> out;
  auto consider = [&](const ExtMap& e) {
    if (!OffererReceives(e.direction)) return;
    if (std::find(ours.begin(), ours.end(), e.uri) == ours.end()) return;
    for (const ExtMap& have : out) {
      if (have.id == e.id || have.uri == e.uri) return;
    }
    out.push_back({e.id, MirroredExtDirection(e.direction), e.uri, ""});
  };
  for (const ExtMap& e : m.extmaps) consider(e);
  for (const ExtMap& e : offer.extmaps) consider(e);  // session-level ones apply to every section
  return out;
}

std::vector<RtcpFeedback> AnswerFeedback(const MediaDescription& m, int pt, const std::vector<RtcpFeedback>& ours) {
  std::vector<RtcpFeedback> out;
  const std::vector<RtcpFb> offered = m.FeedbackFor(pt);
  for (const RtcpFeedback& fb : ours) {
    const bool listed = std::any_of(offered.begin(), offered.end(), [&](const RtcpFb& o) {
      return base::EqualFold(o.type, fb.type) && base::EqualFold(o.parameter, fb.parameter);
    });
    if (listed) out.push_back(fb);
  }
  return out;
}

// The transport attributes of a section: its own, else the session's.
const std::optional<std::string>& Ufrag(const SessionDescription& d, const MediaDescription& m) {
  return m.transport.ice_ufrag ? m.transport.ice_ufrag : d.transport.ice_ufrag;
}
const std::optional<std::string>& Pwd(const SessionDescription& d, const MediaDescription& m) {
  return m.transport.ice_pwd ? m.transport.ice_pwd : d.transport.ice_pwd;
}

bool IsModernData(const MediaDescription& m) {
  return m.media == "application" && m.protocol == "UDP/DTLS/SCTP" &&
         std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
}

// "m=application 9 DTLS/SCTP 5000" with "a=sctpmap:5000 webrtc-datachannel N".
std::optional<SctpMap> LegacyData(const MediaDescription& m) {
  if (m.media != "application" || m.protocol != "DTLS/SCTP") return std::nullopt;
  for (const std::string& f : m.formats) {
    for (const SctpMap& s : m.sctpmaps) {
      if (std::to_string(s.port) == f && s.protocol == "webrtc-datachannel") return s;
    }
  }
  return std::nullopt;
}

MediaKind KindOf(const MediaDescription& m) {
  if (m.media == "video") return MediaKind::kVideo;
  if (m.media == "audio") return MediaKind::kAudio;
  if (m.media == "application") return MediaKind::kData;
  return MediaKind::kOther;
}

MediaDescription Rejected(const MediaDescription& m) {
  MediaDescription r;
  r.media = m.media;
  r.port = 0;
  r.protocol = m.protocol;
  r.formats = m.formats;
  r.connections = {Connection{}};
  r.mid = m.mid;
  return r;
}

MediaDescription AcceptedBase(const MediaDescription& m, const AnswerOptions& o) {
  MediaDescription a;
  a.media = m.media;
  a.port = 9;
  a.protocol = m.protocol;
  a.connections = {Connection{}};
  a.mid = m.mid;
  a.transport.ice_ufrag = o.ice_ufrag;
  a.transport.ice_pwd = o.ice_pwd;
  a.transport.ice_options = {"trickle"};
  a.transport.fingerprints = {{base::ASCIILower(o.fingerprint_algorithm), Upper(o.fingerprint)}};
  a.transport.setup = SetupRole::kActive;
  return a;
}

struct Track {
  std::uint32_t ssrc;
  const std::string& stream;
  const std::string& track;
};

void AddRtp(MediaDescription& a, NegotiatedMedia& n, const MediaDescription& m, Direction offered, const RtpMap& rtpmap,
            const std::string& fmtp, std::vector<RtcpFeedback> feedback, std::vector<ExtMap> extensions,
            const Track& track, const std::string& cname) {
  const int pt = rtpmap.payload_type;
  a.formats = {std::to_string(pt)};
  a.extmaps = std::move(extensions);
  const bool send = offered == Direction::kRecvOnly || offered == Direction::kSendRecv;
  a.direction = send ? Direction::kSendOnly : Direction::kInactive;
  a.rtcp_mux = true;
  a.rtcp_rsize = m.rtcp_rsize;
  a.rtpmaps = {rtpmap};
  for (const RtcpFeedback& fb : feedback) a.rtcp_fbs.push_back({pt, fb.type, fb.parameter});
  if (!fmtp.empty()) a.fmtps = {{pt, fmtp}};
  if (send) {
    a.msids = {{track.stream, track.track}};
    a.ssrcs = {{track.ssrc, "cname", cname}, {track.ssrc, "msid", track.stream + " " + track.track}};
  }

  n.accepted = true;
  n.direction = *a.direction;
  n.payload_type = pt;
  n.fmtp = fmtp;
  n.feedback = std::move(feedback);
  for (const ExtMap& e : a.extmaps) n.extensions.push_back({e.id, e.uri});
  n.ssrc = send ? track.ssrc : 0;
  n.rtcp_rsize = a.rtcp_rsize;
}

}  // namespace

int NegotiatedMedia::ExtensionId(std::string_view uri) const {
  for (const NegotiatedExtension& e : extensions) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

namespace {
const NegotiatedMedia* FindAccepted(const std::vector<NegotiatedMedia>& list, MediaKind kind) {
  for (const NegotiatedMedia& m : list) {
    if (m.accepted && m.kind == kind) return &m;
  }
  return nullptr;
}
}  // namespace

const NegotiatedMedia* Answer::Video() const { return FindAccepted(media, MediaKind::kVideo); }
const NegotiatedMedia* Answer::Audio() const { return FindAccepted(media, MediaKind::kAudio); }
const NegotiatedMedia* Answer::Data() const { return FindAccepted(media, MediaKind::kData); }

base::Result<Answer> BuildAnswer(const SessionDescription& offer, const AnswerOptions& options) {
  if (auto ok = CheckOptions(options); !ok) return base::Fail(ok.error());

  // Mids name the sections; the BUNDLE group says which share the one transport.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (offer.media[i].mid && offer.media[i].mid == offer.media[j].mid) {
        return base::Fail(Refused(fmt::format("two media sections have mid {}", base::Quote(*offer.media[i].mid))));
      }
    }
  }
  const Group* bundle = offer.FindGroup("BUNDLE");
  if (!bundle || bundle->mids.empty()) {
    return base::Fail(Refused("the offer bundles nothing (no a=group:BUNDLE); only one transport is supported"));
  }
  auto sectionOf = [&](const std::string& mid) -> std::optional<size_t> {
    for (size_t i = 0; i < offer.media.size(); ++i) {
      if (offer.media[i].mid == mid) return i;
    }
    return std::nullopt;
  };
  std::vector<bool> bundled(offer.media.size(), false);
  std::optional<size_t> tagged;  // the offerer's tagged section: the first bundled one with a port
  for (const std::string& mid : bundle->mids) {
    auto i = sectionOf(mid);
    if (!i)
      return base::Fail(Refused(fmt::format("the BUNDLE group names mid {}, which no section has", base::Quote(mid))));
    const MediaDescription& m = offer.media[*i];
    if (m.port == 0 && !m.bundle_only) continue;  // rejected by the offerer itself
    bundled[*i] = true;
    if (!tagged && m.port != 0) tagged = *i;
  }
  if (!tagged) return base::Fail(Refused("every bundled media section of the offer has port 0"));

  // The one transport: ICE credentials, fingerprints, DTLS role.
  const MediaDescription& first = offer.media[*tagged];
  const auto& ufrag = Ufrag(offer, first);
  const auto& pwd = Pwd(offer, first);
  if (!ufrag) return base::Fail(Refused("the offer has no ice-ufrag"));
  if (!pwd) return base::Fail(Refused("the offer has no ice-pwd"));
  // An offerer that does not know yet whether we bundle gives each section a
  // transport of its own (aiortc does). Bundled, only the tagged section's
  // transport is used; the candidates of the others belong to transports that
  // the offerer drops once it sees the answer.
  std::vector<bool> sameTransport(offer.media.size(), false);
  for (size_t i = 0; i < offer.media.size(); ++i) {
    if (!bundled[i]) continue;
    const MediaDescription& m = offer.media[i];
    const auto& u = Ufrag(offer, m);
    const auto& p = Pwd(offer, m);
    sameTransport[i] = !(u && *u != *ufrag) && !(p && *p != *pwd);
  }
  const std::vector<Fingerprint>& offered_prints =
      first.transport.fingerprints.empty() ? offer.transport.fingerprints : first.transport.fingerprints;
  if (offered_prints.empty()) return base::Fail(Refused("the offer has no fingerprint"));
  std::vector<Fingerprint> prints;
  for (const Fingerprint& f : offered_prints) {
    if (IsKnownHash(f.algorithm)) prints.push_back({base::ASCIILower(f.algorithm), Upper(f.value)});
  }
  if (prints.empty()) {
    return base::Fail(Refused(fmt::format("the offer's fingerprint uses {}, a hash function we do not know",
                                          base::Quote(offered_prints.front().algorithm))));
  }
  const std::optional<SetupRole> setup = first.transport.setup ? first.transport.setup : offer.transport.setup;
  if (!setup) return base::Fail(Refused("the offer has no a=setup (DTLS role)"));
  if (*setup != SetupRole::kActpass && *setup != SetupRole::kPassive) {
    return base::Fail(Refused(
        fmt::format("the offer's a=setup:{} leaves us no DTLS role: we are the DTLS client and need actpass or passive",
                    SetupRoleName(*setup))));
  }

  Answer ans;
  ans.remote_ice_ufrag = *ufrag;
  ans.remote_ice_pwd = *pwd;
  ans.remote_ice_lite = offer.ice_lite;
  ans.remote_fingerprints = std::move(prints);
  ans.remote_setup = *setup;
  const auto& options_list =
      first.transport.ice_options.empty() ? offer.transport.ice_options : first.transport.ice_options;
  ans.remote_trickle = std::find(options_list.begin(), options_list.end(), "trickle") != options_list.end();
  ans.remote_end_of_candidates = offer.transport.end_of_candidates;

  SessionDescription& d = ans.description;
  d.origin = Origin{"-", std::to_string(options.session_id), "2", "IN", "IP4", "127.0.0.1"};
  // GCC 12 warns of an overlapping copy when a one-character literal is assigned to a
  // std::string: a known false positive (its bug 105329).
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  d.session_name = "-";
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  d.times = {"0 0"};
  Group answered_bundle{"BUNDLE", {}};

  const Track video_track{options.video_ssrc, options.video_stream, options.video_track};
  const Track audio_track{options.audio_ssrc, options.audio_stream, options.audio_track};
  bool have_video = false, have_audio = false, have_data = false;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaDescription& m = offer.media[i];
    NegotiatedMedia n;
    n.index = i;
    n.mid = m.mid.value_or("");
    n.kind = KindOf(m);
    MediaDescription a;
    bool accepted = false;
    if (bundled[i]) {
      for (const std::string& c : sameTransport[i] ? m.candidates : std::vector<std::string>{}) {
        if (std::find(ans.remote_candidates.begin(), ans.remote_candidates.end(), c) == ans.remote_candidates.end()) {
          ans.remote_candidates.push_back(c);
        }
      }
      ans.remote_end_of_candidates = ans.remote_end_of_candidates || m.transport.end_of_candidates;
      const Direction offered = EffectiveDirection(offer, m);
      if (n.kind == MediaKind::kVideo && options.send_video && !have_video && IsSecureRtp(m) && m.rtcp_mux) {
        if (auto pt = PickH264(m)) {
          a = AcceptedBase(m, options);
          const RtpMap rtpmap{*pt, "H264", 90000, 0};
          AddRtp(a, n, m, offered, rtpmap, options.codecs.video_fmtp,
                 AnswerFeedback(m, *pt, options.codecs.video_feedback),
                 AnswerExtensions(offer, m, options.codecs.video_extensions), video_track, options.cname);
          accepted = have_video = true;
        }
      } else if (n.kind == MediaKind::kAudio && options.send_audio && !have_audio && IsSecureRtp(m) && m.rtcp_mux) {
        if (auto pt = PickOpus(m)) {
          a = AcceptedBase(m, options);
          const RtpMap rtpmap{*pt, "opus", 48000, 2};
          AddRtp(a, n, m, offered, rtpmap, options.codecs.audio_fmtp,
                 AnswerFeedback(m, *pt, options.codecs.audio_feedback),
                 AnswerExtensions(offer, m, options.codecs.audio_extensions), audio_track, options.cname);
          accepted = have_audio = true;
        }
      } else if (n.kind == MediaKind::kData && !have_data) {
        const auto legacy = LegacyData(m);
        if (legacy || IsModernData(m)) {
          a = AcceptedBase(m, options);
          if (legacy) {
            a.formats = {std::to_string(options.sctp_port)};
            a.sctpmaps = {{options.sctp_port, "webrtc-datachannel",
                           std::min(legacy->streams.value_or(kLegacySctpStreams), kLegacySctpStreams)}};
            n.remote_sctp_port = legacy->port;
            n.legacy_sctp = true;
          } else {
            a.formats = {"webrtc-datachannel"};
            a.sctp_port = options.sctp_port;
            n.remote_sctp_port = m.sctp_port.value_or(kDefaultSctpPort);
          }
          a.max_message_size = options.max_message_size;
          n.accepted = true;
          n.direction = Direction::kSendRecv;
          n.sctp_port = options.sctp_port;
          n.max_message_size = options.max_message_size;
          n.remote_max_message_size = m.max_message_size.value_or(kDefaultMaxMessageSize);
          accepted = have_data = true;
        }
      }
    }
    if (accepted) {
      answered_bundle.mids.push_back(*m.mid);
      if (ans.transport_mid.empty()) {
        ans.transport_mid = *m.mid;
        ans.transport_mline_index = static_cast<std::uint16_t>(std::min<size_t>(i, 65535));
      }
    } else {
      a = Rejected(m);
      n = NegotiatedMedia{.index = i, .mid = m.mid.value_or(""), .kind = KindOf(m)};
    }
    d.media.push_back(std::move(a));
    ans.media.push_back(std::move(n));
  }
  if (answered_bundle.mids.empty()) return base::Fail(Refused("the offer has no media section we can answer"));
  d.groups = {std::move(answered_bundle)};
  ans.sdp = WriteSDP(d);
  return ans;
}

}  // namespace fernlight::webrtc
