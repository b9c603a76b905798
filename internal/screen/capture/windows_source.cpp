#include "internal/screen/capture/windows_source.h"

#include "internal/screen/com_result.h"

namespace fernlight::screen {

// A GDI capture opened because DXGI was refused for its monitor. Once the refusal
// has run out it tries desktop duplication again: when that works it ends, so that
// the capture loop reopens the monitor with DXGI; when not, the refusal starts over
// and GDI goes on without a break. A passing refusal (a desktop switch, a mode
// change) therefore never keeps a monitor on GDI for longer than one refusal.
class gdiFallback final : public Duplicator, public Kinder {
 public:
  gdiFallback(WindowsSource& source, std::unique_ptr<Duplicator> gdi, int index, std::string key)
      : source_(source), gdi_(std::move(gdi)), index_(index), key_(std::move(key)) {}

  void Close() override { gdi_->Close(); }
  std::string Kind() const override {
    auto* k = dynamic_cast<const Kinder*>(gdi_.get());
    return k ? k->Kind() : "gdi";
  }
  base::Result<std::optional<Frame>> Next(Duration timeout) override {
    if (!source_.refused(key_)) {
      auto dxgi = source_.tryDXGI(index_, key_);
      if (dxgi) {
        (*dxgi)->Close();
        return base::Fail(wrapText("", ErrAccessLost, ": desktop duplication works again"));
      }
      // Not recorded as a refusal: the capture loop pauses instead.
      if (base::Is(dxgi.error(), ErrSecureDesktop)) return base::Fail(dxgi.error());
    }
    return gdi_->Next(timeout);
  }

 private:
  WindowsSource& source_;
  std::unique_ptr<Duplicator> gdi_;
  int index_;
  std::string key_;
};

WindowsSource::WindowsSource(windowsSystem sys, std::shared_ptr<base::Clock> clock)
    : sys_(std::move(sys)), clock_(std::move(clock)) {}

DesktopState WindowsSource::Desktop() { return Probe ? Probe() : sys_.desktop(); }

template <class F>
auto WindowsSource::timed(std::string_view step, F&& f) {
  const base::MonoTime start = clock_->Monotonic();
  auto r = f();
  if (StepTime) StepTime(step, clock_->Monotonic() - start);
  return r;
}

base::Result<std::vector<Monitor>> WindowsSource::Monitors() {
  auto outputs = timed("dxgi monitors", [&] { return sys_.dxgiMonitors(); });
  if (outputs && !outputs->empty()) return outputs;
  if (AllowGDI) return timed("gdi monitors", [&] { return sys_.gdiMonitors(); });
  if (!outputs) return outputs;
  return base::Fail(ErrNoMonitor);
}

void WindowsSource::refuseDXGI(const std::string& key, const std::string&) {
  const base::MonoTime at = clock_->Monotonic();
  std::lock_guard lock(mu_);
  dxgiRefused_[key] = at;
}

std::optional<base::MonoTime> WindowsSource::refusedAt(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = dxgiRefused_.find(key);
  if (it == dxgiRefused_.end()) return std::nullopt;
  return it->second;
}

bool WindowsSource::refused(const std::string& key) const {
  const base::MonoTime at = clock_->Monotonic();
  std::lock_guard lock(mu_);
  auto it = dxgiRefused_.find(key);
  return it != dxgiRefused_.end() && at - it->second < kDXGIRefusal;
}

refuseFunc WindowsSource::refuser(const std::string& key) {
  if (!AllowGDI) return {};
  return [this, key](const std::string& reason) { refuseDXGI(key, reason); };
}

// openDXGI; a failure other than the secure desktop is recorded as a refusal when
// GDI may stand in.
base::Result<std::unique_ptr<Duplicator>> WindowsSource::tryDXGI(int index, const std::string& key) {
  auto d = sys_.openDXGI(index, refuser(key));
  if (!d && AllowGDI && !base::Is(d.error(), ErrSecureDesktop)) refuseDXGI(key, d.error().Text());
  return d;
}

base::Result<std::unique_ptr<Duplicator>> WindowsSource::Open(int index) {
  std::optional<Monitor> chosen;
  if (auto list = Monitors(); list && index >= 0 && index < static_cast<int>(list->size())) chosen = (*list)[index];
  std::string key;
  if (chosen && !chosen->Name.empty()) {
    key = chosen->Name;
  } else {
    key = "#";
    key += std::to_string(index);
  }

  base::Error dxgiErr;
  if (!(AllowGDI && refused(key))) {
    auto d = timed("dxgi", [&] { return tryDXGI(index, key); });
    if (d) return d;
    if (!AllowGDI || base::Is(d.error(), ErrSecureDesktop)) return d;
    dxgiErr = d.error();
  }
  if (timed("desktop", [&] { return Desktop(); }) == DesktopSecure) return base::Fail(ErrSecureDesktop);

  auto gdi = timed("gdi", [&] { return chosen ? sys_.openGDIMonitor(*chosen) : sys_.openGDI(index); });
  if (!gdi) {
    if (dxgiErr) return base::Fail(wrapText("dxgi: " + dxgiErr.Text() + "; gdi: ", gdi.error(), ""));
    return gdi;
  }
  return std::unique_ptr<Duplicator>(std::make_unique<gdiFallback>(*this, std::move(*gdi), index, key));
}

}  // namespace fernlight::screen
