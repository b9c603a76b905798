// Which H.264 encoder the stream gets: the encoder transforms the computer
// offers, in the order of preference (hardware first), opened one after the
// other until one works, with hardware encoders that failed left alone for a
// while. The platform (Media Foundation on Windows) enumerates and opens; the
// decisions are made here. Nothing here logs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/screen/encoder.h"

namespace fernlight::screen {

// VOR_SCREEN_ENCODER, trimmed and lower-cased: "hardware", "software", or "auto"
// for anything else.
inline constexpr std::string_view kPolicyHardware = "hardware";
inline constexpr std::string_view kPolicySoftware = "software";
inline constexpr std::string_view kPolicyAuto = "auto";
std::string EncoderPolicy();
// The policy a value of the variable gives (unset: nullptr).
std::string encoderPolicyOf(const char* value);

struct EncoderCandidate {
  std::string Name;  // the friendly name, or "H.264 encoder"
  bool Hardware = false;
  std::string Vendor;  // hardware vendor identifier; empty for software
  // Identifies the device and the driver's transform for the set-aside (the
  // transform's class and the hardware URL); empty: the friendly name does.
  std::string Device;
  friend bool operator==(const EncoderCandidate&, const EncoderCandidate&) = default;
};

// The key under which a failed hardware candidate is set aside.
std::string setAsideKey(const EncoderCandidate& c);

// The indices of the candidates to try, in order: hardware (unless noHardware,
// the policy "software" or a set-aside says no), then software (unless the
// policy is "hardware"), each in list order.
std::vector<std::size_t> EncoderOrder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                      std::string_view policy, hwFailures& setAside);
std::vector<std::size_t> EncoderOrder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                      std::string_view policy);

using candidateOpener = std::function<base::Result<std::unique_ptr<Encoder>>(std::size_t index)>;

// The first candidate in EncoderOrder that opens; a hardware one that fails is
// set aside even when a later one works.
base::Result<std::unique_ptr<Encoder>> SelectEncoder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                                     std::string_view policy, const candidateOpener& open,
                                                     hwFailures& setAside);
base::Result<std::unique_ptr<Encoder>> SelectEncoder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                                     std::string_view policy, const candidateOpener& open);

// The platform's encoder transforms for one request. It holds what opening a
// candidate needs (the activation objects) until it is destroyed.
class h264Platform {
 public:
  virtual ~h264Platform() = default;
  // Starts the platform's media library once per process; its error every time.
  virtual base::Error Start() = 0;
  // The hardware encoders, then (a second call) the synchronous software ones,
  // each in the platform's order. A software result may be a hardware one too.
  virtual base::Result<std::vector<EncoderCandidate>> Enumerate(bool hardware) = 0;
  // Opens candidate index of all enumerated so far, hardware ones first.
  virtual base::Result<std::unique_ptr<Encoder>> Open(std::size_t index, const EncoderRequest& req) = 0;
};

// An encoder for the request from the platform's candidates, under the policy.
// A failed enumeration of hardware encoders leaves the software ones to try.
base::Result<std::unique_ptr<Encoder>> newVideoEncoderWith(h264Platform& platform, const EncoderRequest& req,
                                                           std::string_view policy, hwFailures& setAside);

// NewVideoEncoder on the platform's own encoders with the process's policy and
// set-aside: Media Foundation on Windows; elsewhere "no H.264 encoder on this
// system". The stream falls back to JPEG on any error.
base::Result<std::unique_ptr<Encoder>> NewVideoEncoder(const EncoderRequest& req);

}  // namespace fernlight::screen
