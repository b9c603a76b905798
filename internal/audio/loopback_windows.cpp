// WASAPI loopback: the default render endpoint's audio client in shared mode with
// the loopback flag, drained every 10 ms on a task of its own that lives in the
// multithreaded apartment. Every COM object of the capture is made, used and
// released on that one thread.
#include "internal/audio/loopback_windows.h"

// clang-format off
#include <initguid.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
// clang-format on

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/audio/convert.h"
#include "internal/audio/loopback.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/win/com_windows.h"
#include "internal/win/error_windows.h"

namespace fernlight::audio {

namespace {

constexpr REFERENCE_TIME kDeviceBuffer = 2'000'000;  // 200 ms in units of 100 ns
constexpr auto kPollPeriod = std::chrono::milliseconds(10);
const char kDeviceStopped[] = "the sound device stopped (it may have been unplugged or changed)";

// "<step> failed (0x...)" with the HRESULT as its cause.
class stepError final : public base::ErrorBase {
 public:
  stepError(std::string_view step, HRESULT code)
      : text_(fmt::format("{} failed (0x{:08X})", step, static_cast<std::uint32_t>(code))),
        cause_(win::HResultFailure(code)) {}
  std::string Text() const override { return text_; }
  const base::Error* Cause() const override { return &cause_; }

 private:
  std::string text_;
  base::Error cause_;
};

// "<text> (<cause>)", still recognisable as cause.
class asideError final : public base::ErrorBase {
 public:
  asideError(std::string_view text, base::Error cause) : text_(text), cause_(std::move(cause)) {}
  std::string Text() const override { return text_ + " (" + cause_.Text() + ")"; }
  const base::Error* Cause() const override { return &cause_; }

 private:
  std::string text_;
  base::Error cause_;
};

// The mix format GetMixFormat hands out, freed with CoTaskMemFree.
struct mixFormat {
  WAVEFORMATEX* p = nullptr;
  ~mixFormat() { free(); }
  void free() {
    CoTaskMemFree(p);
    p = nullptr;
  }
};

// The capture's COM objects, released in this order by the task's end.
struct device {
  win::ComPtr<IMMDeviceEnumerator> enumerator;
  win::ComPtr<IMMDevice> endpoint;
  win::ComPtr<IAudioClient> client;
  win::ComPtr<IAudioCaptureClient> capture;
  bool startedClient = false;

  ~device() {
    capture.Reset();
    if (client && startedClient) client->Stop();
    client.Reset();
    endpoint.Reset();
    enumerator.Reset();
  }
};

// Steps a to h: the default render endpoint's client, capturing. Returns the
// format the samples come in.
base::Result<waveFormat> open(device& d) {
  if (auto err = hr("opening the sound devices", CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                                                  IID_IMMDeviceEnumerator, d.enumerator.PutVoid()))) {
    return base::Fail(err);
  }
  if (auto err =
          hr("finding the speakers", d.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, d.endpoint.Put()))) {
    return base::Fail(base::Error(std::make_shared<asideError>("this computer has no sound output to listen to", err)));
  }
  if (auto err =
          hr("opening the speakers", d.endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, d.client.PutVoid()))) {
    return base::Fail(err);
  }
  mixFormat mix;
  if (auto err = hr("reading the sound format", d.client->GetMixFormat(&mix.p))) return base::Fail(err);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(mix.p);
  const waveFormat f = readWaveFormat(std::span(bytes, sizeof(WAVEFORMATEX) + mix.p->cbSize));
  if (!f.supported()) return base::Fail(unsupportedFormat(f));
  const HRESULT init =
      d.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, kDeviceBuffer, 0, mix.p, nullptr);
  mix.free();
  if (auto err = hr("starting to listen", init)) return base::Fail(err);
  if (auto err = hr("opening the capture", d.client->GetService(IID_IAudioCaptureClient, d.capture.PutVoid()))) {
    return base::Fail(err);
  }
  if (auto err = hr("starting the capture", d.client->Start())) return base::Fail(err);
  d.startedClient = true;
  return f;
}

// Moves every packet the device has waiting into the source.
base::Error drain(IAudioCaptureClient* capture, const waveFormat& f, LoopbackSource& src) {
  for (;;) {
    UINT32 size = 0;
    if (FAILED(capture->GetNextPacketSize(&size))) return base::NewError(kDeviceStopped);
    if (size == 0) return {};
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return base::NewError(kDeviceStopped);
    const std::vector<float> samples = convertBuffer(data, frames, flags, f);
    capture->ReleaseBuffer(frames);
    src.hold(samples);
  }
}

void run(LoopbackSource& src, base::Chan<base::Error>& ready) {
  // The result is not checked: a thread some library already put in the other
  // kind of apartment still works with these objects.
  auto apartment = win::ComApartment::Enter(COINIT_MULTITHREADED);
  {
    device d;
    auto f = open(d);
    if (!f) {
      ready.TrySend(base::Wrap("cannot listen to this computer's sound", f.error()));
      return;
    }
    src.started(static_cast<int>(f->rate), static_cast<int>(f->channels));
    ready.TrySend(base::Error());
    const auto clock = base::RealClock();
    for (;;) {
      base::Timer tick(clock, kPollPeriod);
      if (base::Select({base::TimerCase(tick), base::LatchCase(src.stopping())}) == 1) break;
      if (base::Error err = drain(d.capture.Get(), *f, src)) {
        src.fail(std::move(err));
        break;
      }
    }
  }
}

}  // namespace

base::Error hr(std::string_view step, HRESULT result) {
  if (result >= 0) return {};
  return base::Error(std::make_shared<stepError>(step, result));
}

base::Result<std::shared_ptr<Source>> NewLoopback() {
  auto src = std::make_shared<LoopbackSource>();
  auto ready = std::make_shared<base::Chan<base::Error>>(1);
  src->own(base::Thread("sound capture", [s = src.get(), ready] {
    // Closed however run ends, so that the wait below always ends.
    struct closer {
      base::Chan<base::Error>& ch;
      ~closer() { ch.Close(); }
    } done{*ready};
    run(*s, *ready);
  }));
  auto first = ready->Recv(base::Context());
  base::Error err;
  if (!first) {
    err = first.error();
  } else if (!first->has_value()) {
    err = base::NewError("cannot listen to this computer's sound: the capture ended before it started");
  } else {
    err = **first;
  }
  if (err) {
    base::Ignore(src->Close(), "closing only stops and joins the capture task");
    return base::Fail(err);
  }
  return std::shared_ptr<Source>(std::move(src));
}

}  // namespace fernlight::audio
