#include "internal/screen/capture/dxgi_windows.h"

#include <dxgi1_5.h>

#include <algorithm>
#include <mutex>

#include "internal/screen/com_result.h"
#include "internal/screen/capture/desktop_probe_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::screen {
namespace {

using createFactoryProc = HRESULT(WINAPI*)(REFIID, void**);
using createDeviceProc = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*, UINT,
                                          UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

std::uint32_t code(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

base::Result<win::ComPtr<IDXGIFactory1>> newFactory() {
  static const auto create = win::SystemProcedure<createFactoryProc>(L"dxgi.dll", "CreateDXGIFactory1");
  if (!create) return base::Fail(hresultFailure("CreateDXGIFactory1", code(E_NOTIMPL)));
  win::ComPtr<IDXGIFactory2> f;
  if (const HRESULT hr = create(__uuidof(IDXGIFactory2), f.PutVoid()); FAILED(hr) || !f) {
    return base::Fail(hresultFailure("CreateDXGIFactory1", code(FAILED(hr) ? hr : E_POINTER)));
  }
  return win::ComPtr<IDXGIFactory1>(f.Get());
}

Monitor monitorOf(const DXGI_OUTPUT_DESC& d, int index) {
  Monitor m;
  m.Index = index;
  wchar_t name[33] = {};
  std::copy_n(d.DeviceName, 32, name);
  m.Name = win::ToUTF8(name);
  m.Left = d.DesktopCoordinates.left;
  m.Top = d.DesktopCoordinates.top;
  m.Width = d.DesktopCoordinates.right - d.DesktopCoordinates.left;
  m.Height = d.DesktopCoordinates.bottom - d.DesktopCoordinates.top;
  m.Rotation = rotationDegrees(d.Rotation);
  m.Scale = monitorScale(d.Monitor);
  m.Primary = m.Left == 0 && m.Top == 0;
  return m;
}

// "%w: %v" around ErrAccessLost.
base::Error lost(const std::string& detail) { return wrapText("", ErrAccessLost, ": " + detail); }

}  // namespace

// Making a factory enumerates the adapters, which under Wine took seconds on a
// busy machine each time, and the capture's layout check asks every second. The
// factory is never released: it lives as long as the process.
base::Result<win::ComPtr<IDXGIFactory1>> currentFactory() {
  static std::mutex mu;
  static auto* kept = new win::ComPtr<IDXGIFactory1>();
  std::lock_guard lock(mu);
  if (*kept && (*kept)->IsCurrent()) return *kept;
  auto f = newFactory();
  if (!f) return f;
  *kept = *f;
  return *kept;
}

base::Result<std::vector<dxgiOutput>> enumerateOutputs() {
  auto factory = currentFactory();
  if (!factory) return base::Fail(factory.error());
  std::vector<dxgiOutput> outs;
  for (UINT a = 0;; ++a) {
    win::ComPtr<IDXGIAdapter1> adapter;
    if (FAILED((*factory)->EnumAdapters1(a, adapter.Put())) || !adapter) break;
    DXGI_ADAPTER_DESC1 ad{};
    adapter->GetDesc1(&ad);
    if (ad.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) continue;
    for (UINT o = 0;; ++o) {
      win::ComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, output.Put())) || !output) break;
      DXGI_OUTPUT_DESC desc{};
      output->GetDesc(&desc);
      output.Reset();
      if (!desc.AttachedToDesktop) continue;
      const int index = static_cast<int>(outs.size());
      outs.push_back({.adapterIndex = int(a), .outputIndex = int(o), .desc = desc, .monitor = monitorOf(desc, index)});
    }
  }
  return outs;
}

base::Result<std::unique_ptr<dxgiDuplicator>> openDXGI(int index) {
  auto outs = enumerateOutputs();
  if (!outs) return base::Fail(outs.error());
  if (index < 0 || index >= static_cast<int>(outs->size())) return base::Fail(ErrNoMonitor);
  const dxgiOutput& entry = (*outs)[index];

  auto factory = currentFactory();
  if (!factory) return base::Fail(factory.error());
  win::ComPtr<IDXGIAdapter1> adapter;
  if (const HRESULT hr = (*factory)->EnumAdapters1(entry.adapterIndex, adapter.Put()); FAILED(hr)) {
    return base::Fail(hresultFailure("EnumAdapters1", code(hr)));
  }
  win::ComPtr<IDXGIOutput> output;
  if (const HRESULT hr = adapter->EnumOutputs(entry.outputIndex, output.Put()); FAILED(hr)) {
    return base::Fail(hresultFailure("EnumOutputs", code(hr)));
  }

  static const auto createDevice = win::SystemProcedure<createDeviceProc>(L"d3d11.dll", "D3D11CreateDevice");
  auto d = std::make_unique<dxgiDuplicator>();
  d->monitor = entry.monitor;
  if (!createDevice) return base::Fail(hresultFailure("D3D11CreateDevice", code(E_NOTIMPL)));
  if (const HRESULT hr = createDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                      d->device_.Put(), nullptr, d->context_.Put());
      FAILED(hr)) {
    return base::Fail(hresultFailure("D3D11CreateDevice", code(hr)));
  }

  HRESULT last = S_OK;
  // Windows 10 1703 on: the system converts the desktop (an HDR one, say) to BGRA.
  if (auto out5 = output.As<IDXGIOutput5>()) {
    const DXGI_FORMAT formats[] = {DXGI_FORMAT_B8G8R8A8_UNORM};
    last = (*out5)->DuplicateOutput1(d->device_.Get(), 0, 1, formats, d->dup_.Put());
    d->converted_ = SUCCEEDED(last) && d->dup_;
    if (!d->converted_) d->dup_.Reset();
  }
  if (!d->dup_) {
    auto out1 = output.As<IDXGIOutput1>();
    if (!out1) {
      d->Close();
      const auto* h = out1.error().As<win::HResultError>();
      return base::Fail(hresultFailure("IDXGIOutput1", h ? code(h->Code()) : code(E_NOINTERFACE)));
    }
    last = (*out1)->DuplicateOutput(d->device_.Get(), d->dup_.Put());
    if (FAILED(last)) d->dup_.Reset();
  }
  if (d->dup_) {
    d->dup_->GetDesc(&d->desc_);
    if (!d->converted_ && !isBGRA32(d->desc_.ModeDesc.Format)) {
      d->Close();
      return base::Fail(base::NewError("desktop pixel format " + std::to_string(int(d->desc_.ModeDesc.Format)) +
                                       " is not 32 bit BGRA (HDR desktop?)"));
    }
    d->wait_ = std::make_unique<captureWait>();
    return d;
  }
  d->Close();
  const std::uint32_t c = code(FAILED(last) ? last : E_POINTER);
  if (c == kEAccessDenied) {
    if (DesktopProbe() == DesktopSecure) return base::Fail(ErrSecureDesktop);
    return base::Fail(
        base::NewError("DuplicateOutput refused (" + hresultText(c) + "); session is " + SessionConnectState()));
  }
  return base::Fail(base::NewError("DuplicateOutput: " + hresultText(c) + "; session is " + SessionConnectState()));
}

void dxgiDuplicator::Close() {
  staging_.Reset();
  dup_.Reset();
  context_.Reset();
  device_.Reset();
  desc_ = {};
  buf_ = {};
  meta_ = {};
  rules_ = {};
  converted_ = false;
  wait_.reset();
}

int dxgiDuplicator::rotation() const {
  const int r = rotationDegrees(desc_.Rotation);
  return desc_.Rotation == DXGI_MODE_ROTATION_UNSPECIFIED ? monitor.Rotation : r;
}

base::Error dxgiDuplicator::ensureStaging(const D3D11_TEXTURE2D_DESC& d) {
  if (staging_) {
    D3D11_TEXTURE2D_DESC have{};
    staging_->GetDesc(&have);
    if (have.Width == d.Width && have.Height == d.Height && have.Format == d.Format) return {};
    staging_.Reset();
  }
  D3D11_TEXTURE2D_DESC want{};
  want.Width = d.Width;
  want.Height = d.Height;
  want.MipLevels = 1;
  want.ArraySize = 1;
  want.Format = d.Format;
  want.SampleDesc = {1, 0};
  want.Usage = D3D11_USAGE_STAGING;
  want.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  if (const HRESULT hr = device_->CreateTexture2D(&want, nullptr, staging_.Put()); FAILED(hr)) {
    staging_.Reset();
    return hresultFailure("CreateTexture2D(staging)", code(hr));
  }
  return {};
}

base::Result<std::optional<Frame>> dxgiDuplicator::Next(Duration timeout) {
  if (!dup_) return base::Fail(ErrAccessLost);
  DXGI_OUTDUPL_FRAME_INFO info{};
  win::ComPtr<IDXGIResource> resource;
  const HRESULT hr = dup_->AcquireNextFrame(acquireTimeoutMs(timeout), &info, resource.Put());
  if (code(hr) == kDXGIErrorAccessLost) return base::Fail(ErrAccessLost);
  if (code(hr) == kDXGIErrorWaitTimeout) return base::Fail(ErrTimeout);
  if (FAILED(hr)) return base::Fail(lost("AcquireNextFrame " + hresultText(code(hr))));

  // Every way out from here lets go of the texture, then the resource, then the frame.
  struct held {
    IDXGIOutputDuplication* dup;
    win::ComPtr<IDXGIResource>& resource;
    win::ComPtr<ID3D11Texture2D> texture;
    ~held() {
      texture.Reset();
      resource.Reset();
      dup->ReleaseFrame();
    }
  } frame{dup_.Get(), resource, {}};

  const frameInfo fi{.LastPresentTime = info.LastPresentTime.QuadPart,
                     .LastMouseUpdateTime = info.LastMouseUpdateTime.QuadPart,
                     .AccumulatedFrames = info.AccumulatedFrames,
                     .PointerX = info.PointerPosition.Position.x,
                     .PointerY = info.PointerPosition.Position.y,
                     .PointerVisible = info.PointerPosition.Visible != 0,
                     .TotalMetadataBufferSize = info.TotalMetadataBufferSize};
  const bool mouse = rules_.NotePointer(fi);
  auto pointerOnly = [&] {
    Frame f;
    f.Width = monitor.Width;
    f.Height = monitor.Height;
    f.Pointer = rules_.pointer;
    return f;
  };
  if (dxgiRules::NoPicture(fi)) return pointerOnly();

  auto texture = resource.As<ID3D11Texture2D>();
  if (!texture) return base::Fail(lost("frame is not a texture: " + texture.error().Text()));
  frame.texture = std::move(*texture);
  D3D11_TEXTURE2D_DESC td{};
  frame.texture->GetDesc(&td);

  switch (rules_.CheckFormat(td.Format)) {
    case dxgiRules::FormatVerdict::Good: break;
    case dxgiRules::FormatVerdict::Skip: return base::Fail(ErrTimeout);
    case dxgiRules::FormatVerdict::Refuse: {
      const std::string t = dxgiRules::badFormatText(td.Format);
      if (refuse) refuse(t);
      return base::Fail(lost(t));
    }
  }
  if (base::Error err = ensureStaging(td)) return base::Fail(lost(err.Text()));

  const int r = rotation();
  IDXGIOutputDuplication* dup = dup_.Get();
  const dxgiRules::Changed changed = rules_.Dirty(
      r, fi.TotalMetadataBufferSize, meta_,
      [dup](std::uint32_t size, std::uint8_t* buf, std::uint32_t* bytes) {
        UINT n = 0;
        const HRESULT h = dup->GetFrameMoveRects(size, reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(buf), &n);
        *bytes = n;
        return code(h);
      },
      [dup](std::uint32_t size, std::uint8_t* buf, std::uint32_t* bytes) {
        UINT n = 0;
        const HRESULT h = dup->GetFrameDirtyRects(size, reinterpret_cast<RECT*>(buf), &n);
        *bytes = n;
        return code(h);
      });
  switch (dxgiRules::AfterDirty(changed, mouse)) {
    case dxgiRules::Hand::Picture: break;
    case dxgiRules::Hand::PointerOnly: return pointerOnly();
    case dxgiRules::Hand::Nothing: return base::Fail(ErrTimeout);
  }

  context_->CopyResource(staging_.Get(), frame.texture.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (const HRESULT h = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(h)) {
    return base::Fail(lost("Map " + hresultText(code(h))));
  }
  const int w = static_cast<int>(td.Width), h = static_cast<int>(td.Height);
  if (mapped.RowPitch < td.Width * 4) {
    context_->Unmap(staging_.Get(), 0);
    return base::Fail(
        lost("row pitch " + std::to_string(mapped.RowPitch) + " is less than " + std::to_string(w) + " pixels"));
  }
  const std::size_t bytes = h > 0 ? std::size_t(h - 1) * mapped.RowPitch + std::size_t(w) * 4 : 0;
  const turned t = RotateBGRAInto(buf_, {static_cast<const std::uint8_t*>(mapped.pData), bytes},
                                  static_cast<int>(mapped.RowPitch), w, h, r);
  context_->Unmap(staging_.Get(), 0);

  Frame f;
  f.Width = t.width;
  f.Height = t.height;
  f.Stride = t.width * 4;
  f.BGRA = buf_;
  f.Dirty = changed.dirty;
  f.Full = changed.full;
  f.Pointer = rules_.pointer;
  return f;
}

}  // namespace fernlight::screen
