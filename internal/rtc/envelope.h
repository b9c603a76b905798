// The signalling envelope: the small JSON record in which offers, answers, ICE
// candidates and goodbyes travel between this computer and a viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::rtc {

// "signalling envelope exceeds 16 KB": an envelope text over kMaxEnvelopeSize
// bytes, read or written.
extern const base::Error ErrTooLarge;

inline constexpr std::size_t kMaxEnvelopeSize = 16384;
inline constexpr std::size_t kMaxICEServers = 8;

struct Candidate {
  std::string Candidate;            // "candidate": the ICE candidate line
  std::string SDPMid;               // "sdpMid"
  std::uint16_t SDPMLineIndex = 0;  // "sdpMLineIndex"
  friend bool operator==(const rtc::Candidate&, const rtc::Candidate&) = default;
};

struct ICEServer {
  std::vector<std::string> URLs;  // "urls"
  std::string Username;           // "username", left out when empty
  std::string Credential;         // "credential", left out when empty
  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

struct Envelope {
  std::int64_t V = 0;                       // "v": 1; 0 is written as 1
  std::string Kind;                         // "kind": "offer", "answer", "candidate" or "bye"
  std::string SDP;                          // "sdp", left out when empty
  std::optional<rtc::Candidate> Candidate;  // "candidate", left out when absent
  std::vector<ICEServer> ICE;               // "ice", left out when empty
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Compact JSON, members in the order v, kind, sdp, candidate, ice; <, > and &
// as they are; no line break at the end. Over kMaxEnvelopeSize: ErrTooLarge.
base::Result<std::string> Marshal(const Envelope& e);

// Reads and checks one envelope text. The first failing check gives the error:
// size (ErrTooLarge), the JSON ("unreadable envelope: ..."), text after the
// object, the version, what the kind needs, the ICE server list.
//
// Decoding: a member the envelope does not define, or a value of the wrong
// type, makes the text unreadable; member names also match regardless of
// letter case; null leaves a text or number as it was and empties an object
// or list; of two members with one name the later counts (an object is read
// over the earlier one, a list replaces it).
base::Result<Envelope> Parse(std::string_view text);

}  // namespace fernlight::rtc
