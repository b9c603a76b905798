#include "internal/screen/h264/h264_choice.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace fernlight::screen {

std::string encoderPolicyOf(const char* value) {
  const std::string v = base::ASCIILower(base::TrimSpace(value ? value : ""));
  if (v == kPolicyHardware || v == kPolicySoftware) return v;
  return std::string(kPolicyAuto);
}

std::string EncoderPolicy() { return encoderPolicyOf(std::getenv("VOR_SCREEN_ENCODER")); }

std::string setAsideKey(const EncoderCandidate& c) { return c.Device.empty() ? c.Name : c.Device; }

std::vector<std::size_t> EncoderOrder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                      std::string_view policy, hwFailures& setAside) {
  std::vector<std::size_t> hw, sw;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const EncoderCandidate& c = candidates[i];
    if (c.Hardware) {
      if (noHardware || policy == kPolicySoftware) continue;
      if (setAside.SetAsideNow(setAsideKey(c))) continue;
      hw.push_back(i);
    } else if (policy != kPolicyHardware) {
      sw.push_back(i);
    }
  }
  hw.insert(hw.end(), sw.begin(), sw.end());
  return hw;
}

std::vector<std::size_t> EncoderOrder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                      std::string_view policy) {
  return EncoderOrder(candidates, noHardware, policy, processHardwareFailures());
}

namespace {
const base::Error errNothingToTry = base::NewError("no H.264 encoder to try");
}  // namespace

base::Result<std::unique_ptr<Encoder>> SelectEncoder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                                     std::string_view policy, const candidateOpener& open,
                                                     hwFailures& setAside) {
  const std::vector<std::size_t> order = EncoderOrder(candidates, noHardware, policy, setAside);
  if (order.empty()) return base::Fail(errNothingToTry);
  std::string notes;
  for (std::size_t i : order) {
    auto enc = open(i);
    if (enc && *enc) return enc;
    base::Error err = enc ? base::NewError("no encoder") : enc.error();
    if (candidates[i].Hardware) setAside.Mark(setAsideKey(candidates[i]));
    if (!notes.empty()) notes += "; ";
    notes += fmt::format("{}: {}", candidates[i].Name, err.Text());
  }
  return base::Fail(base::NewError(fmt::format("no H.264 encoder worked ({})", notes)));
}

base::Result<std::unique_ptr<Encoder>> SelectEncoder(const std::vector<EncoderCandidate>& candidates, bool noHardware,
                                                     std::string_view policy, const candidateOpener& open) {
  return SelectEncoder(candidates, noHardware, policy, open, processHardwareFailures());
}

base::Result<std::unique_ptr<Encoder>> newVideoEncoderWith(h264Platform& platform, const EncoderRequest& req,
                                                           std::string_view policy, hwFailures& setAside) {
  if (req.Width <= 0 || req.Height <= 0) return base::Fail(base::NewError("encoder needs a size"));
  if (base::Error err = platform.Start()) return base::Fail(std::move(err));
  std::vector<EncoderCandidate> all;
  base::Error hardwareErr;
  if (!req.NoHardware && policy != kPolicySoftware) {
    // A broken hardware enumeration (a driver's transform that cannot be listed)
    // must not cost the software encoders.
    auto hw = platform.Enumerate(true);
    if (hw) {
      all = std::move(*hw);
      for (auto& c : all) c.Hardware = true;
    } else {
      hardwareErr = hw.error();
    }
  }
  auto sw = platform.Enumerate(false);
  if (!sw) return base::Fail(sw.error());
  all.insert(all.end(), std::make_move_iterator(sw->begin()), std::make_move_iterator(sw->end()));
  auto enc = SelectEncoder(
      all, req.NoHardware, policy, [&](std::size_t i) { return platform.Open(i, req); }, setAside);
  if (!enc && hardwareErr && base::Is(enc.error(), errNothingToTry)) return base::Fail(hardwareErr);
  return enc;
}

}  // namespace fernlight::screen
