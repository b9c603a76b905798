// The H.264 encoder's Windows side: Media Foundation started once per process,
// its H.264 encoder transforms enumerated and activated, and each transform
// driven through COM for the encoder (h264_encoder.h). Every Media Foundation
// procedure is looked up at run time, so the program starts on systems without
// Media Foundation (the N editions) and streams JPEG there.
#pragma once

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/screen/encoder.h"
#include "internal/screen/h264/h264_choice.h"
#include "internal/screen/h264/h264_encoder.h"
#include "internal/win/com_windows.h"

namespace fernlight::screen {

// The Media Foundation procedures of mfplat.dll; null where the system has none.
struct mfProcedures {
  decltype(&MFStartup) startup = nullptr;
  decltype(&MFTEnumEx) enumEx = nullptr;
  decltype(&MFCreateSample) createSample = nullptr;
  decltype(&MFCreateMemoryBuffer) createMemoryBuffer = nullptr;
  decltype(&MFCreateMediaType) createMediaType = nullptr;
};
// Looked up once.
const mfProcedures& mfLibrary();

// Starts Media Foundation once per process (the first caller's thread joins the
// multithreaded apartment); every call returns the start-up's error, which is
// never retried.
base::Error startMF();

// The encoder's view of one activated transform. activate, held for hardware
// encoders only, is shut down after the transform is let go.
std::unique_ptr<h264Transform> newMFTransform(win::ComPtr<IMFTransform> transform,
                                              win::ComPtr<IMFActivate> activate = {});

// Activates a candidate and opens the encoder on it for the request.
base::Result<std::unique_ptr<Encoder>> openCandidate(const EncoderCandidate& c, IMFActivate* activate,
                                                     const EncoderRequest& req);

// The computer's H.264 encoder transforms through MFTEnumEx, holding their
// activation objects until it is destroyed.
class mfPlatform final : public h264Platform {
 public:
  base::Error Start() override { return startMF(); }
  base::Result<std::vector<EncoderCandidate>> Enumerate(bool hardware) override;
  base::Result<std::unique_ptr<Encoder>> Open(std::size_t index, const EncoderRequest& req) override;

 private:
  std::vector<EncoderCandidate> candidates_;
  std::vector<win::ComPtr<IMFActivate>> activates_;
};

// MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, which MinGW-w64 does not declare: the
// vendor of a hardware transform ("VEN_10DE").
inline constexpr GUID kMFTEnumHardwareVendorID = {
    0x3aecb0cc, 0x035b, 0x4bcc, {0x81, 0x85, 0x2b, 0x8d, 0x55, 0x1e, 0xf3, 0xaf}};

// The candidate an activation object's attributes describe: name, hardware (a
// hardware enumeration, or a hardware URL), vendor, and for hardware the device
// key of the name, the transform's class and the hardware URL.
EncoderCandidate describeActivate(IMFAttributes* a, bool hardware);

}  // namespace fernlight::screen
