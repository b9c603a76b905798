#include "cmd/kt-fernlight/media/windows_media.h"

#include <windows.h>
#include <objbase.h>

#include "internal/audio/loopback.h"
#include "internal/input/send_input_windows.h"
#include "internal/screen/capture/capture_clock_windows.h"
#include "internal/screen/capture/gdi_windows.h"
#include "internal/screen/h264/h264_choice.h"
#include "internal/screen/pixels/jpeg.h"
#include "internal/screen/capture/windows_source.h"
#include "internal/sessiondata/file_host_windows.h"
#include "internal/sessiondata/windows_clipboard_windows.h"

namespace fernlight::app {
namespace {

constexpr int kJPEGQuality = 60;

class windowsPlatform final : public mediaPlatform {
 public:
  explicit windowsPlatform(base::Logger log) : log_(std::move(log)) {}

  void LockCaptureThread() override {
    // The capture thread is an OS thread of its own already; it stays in the
    // multithreaded apartment for its whole life, so COM is never left.
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    screen::SetThreadPerMonitorDPIAware();
  }

  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int width, int height, int fps) override {
    const std::int64_t area = std::int64_t(width) * height;
    const std::int64_t bitrate = area > 4'147'200 ? 12'000'000 : area > 2'073'600 ? 8'000'000 : 4'000'000;
    return open(
        screen::EncoderRequest{.Width = width, .Height = height, .FPS = fps, .Bitrate = bitrate, .NoHardware = true});
  }

  bool OffersVideoEncoder() const override { return true; }
  base::Result<std::unique_ptr<screen::Encoder>> NewVideoEncoder(const screen::EncoderRequest& r) override {
    return open(r);
  }

  std::shared_ptr<base::Clock> CaptureClock() override { return screen::CaptureClock(); }

  std::shared_ptr<input::Injector> NewInjector() override { return std::make_shared<input::SendInputInjector>(); }

  base::Result<std::unique_ptr<screen::Source>> NewSource() override {
    auto s = screen::NewWindowsSource();
    s->AllowGDI = true;
    s->StepTime = captureStepLog(log_);
    return std::unique_ptr<screen::Source>(std::move(s));
  }

 private:
  // An H.264 encoder for the request, else JPEG: this never fails.
  std::unique_ptr<screen::Encoder> open(const screen::EncoderRequest& r) {
    auto enc = screen::NewVideoEncoder(r);
    if (!enc) {
      log_.Warn("no H.264 encoder; JPEG frames instead", {{"error", enc.error()}});
      return screen::NewJPEGEncoder(kJPEGQuality);
    }
    auto* info = dynamic_cast<screen::EncoderInfo*>(enc->get());
    log_.Info("H.264 encoder ready", {{"encoder", info ? info->Name() : std::string()},
                                      {"hardware", info && info->Hardware()},
                                      {"width", r.Width},
                                      {"height", r.Height}});
    return std::move(*enc);
  }

  base::Logger log_;
};

}  // namespace

std::shared_ptr<mediaPlatform> windowsMedia(base::Logger log) { return std::make_shared<windowsPlatform>(log); }

MediaFactory windowsMediaFactory(base::Logger log) {
  return [log](SignalSender send, const MediaRequest& req) -> base::Result<std::shared_ptr<Media>> {
    mediaOptions o;
    o.log = log;
    o.input = req.Input;
    if (req.Clipboard) o.clipboard = std::make_shared<sessiondata::WindowsClipboard>();
    if (req.Files) {
      o.files = sessiondata::NewFernlightFileHost(log);
      o.places = sessiondata::UserPlaces;
    }
    o.noUpload = req.NoUpload;
    o.noDownload = req.NoDownload;
    o.maxFileBytes = req.MaxFileBytes;
    o.report = req.Report;
    o.audio = req.Audio;
    o.loopback = [] { return audio::NewLoopback(); };
    o.reportFeature = req.ReportFeature;
    o.chat = req.Chat;
    o.showTyping = req.ShowTyping;
    auto m = newScreenMedia(windowsMedia(log), std::move(send), std::move(o));
    if (!m) return base::Fail(m.error());
    return std::shared_ptr<Media>(std::move(*m));
  };
}

}  // namespace fernlight::app
