// Desktop duplication of one output through DXGI: each new desktop image is copied
// through a CPU-readable staging texture into a BGRA buffer, turned upright when
// the output is rotated, with the dirty rectangles and the pointer position.
// Windows 8 and later; the entry points are looked up at run time, so that on a
// system without them opening fails and GDI stands in.
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/screen/capture/capture_wait_windows.h"
#include "internal/screen/capture/dxgi_rules.h"
#include "internal/screen/types.h"
#include "internal/screen/capture/windows_source.h"
#include "internal/win/com_windows.h"

namespace fernlight::screen {

struct dxgiOutput {
  int adapterIndex = 0;
  int outputIndex = 0;  // counts every output of the adapter, attached or not
  DXGI_OUTPUT_DESC desc{};
  Monitor monitor;
};

// The process's DXGI factory, made again only once its adapters are no longer
// the system's (IsCurrent).
base::Result<win::ComPtr<IDXGIFactory1>> currentFactory();

// The outputs attached to the desktop, on every adapter but software ones.
base::Result<std::vector<dxgiOutput>> enumerateOutputs();

class dxgiDuplicator final : public Duplicator, public Kinder {
 public:
  ~dxgiDuplicator() override { Close(); }
  std::string Kind() const override { return "dxgi"; }
  // Releases staging texture, duplication, context and device, in this order.
  void Close() override;
  base::Result<std::optional<Frame>> Next(Duration timeout) override;

  Monitor monitor;    // as listed when opened
  refuseFunc refuse;  // asks the source to use GDI for this monitor for a while

 private:
  friend base::Result<std::unique_ptr<dxgiDuplicator>> openDXGI(int index);
  base::Error ensureStaging(const D3D11_TEXTURE2D_DESC& d);
  int rotation() const;

  win::ComPtr<ID3D11Device> device_;
  win::ComPtr<ID3D11DeviceContext> context_;
  win::ComPtr<IDXGIOutputDuplication> dup_;
  win::ComPtr<ID3D11Texture2D> staging_;
  DXGI_OUTDUPL_DESC desc_{};
  std::vector<std::uint8_t> buf_, meta_;
  dxgiRules rules_;
  bool converted_ = false;  // made with DuplicateOutput1 and its BGRA format list
  // Held while capturing: raises the timer resolution on systems without
  // high-resolution timers, for the capture loop's pacing.
  std::unique_ptr<captureWait> wait_;
};

// The duplication of the output at position index of enumerateOutputs' list.
base::Result<std::unique_ptr<dxgiDuplicator>> openDXGI(int index);

}  // namespace fernlight::screen
