// The all-screens picture: Arrange lays the monitors out on one canvas as they
// lie on the virtual desktop, scaled down to fit a largest size, and
// openComposite wraps one duplicator per monitor into a duplicator that draws
// what changed on any of them into that canvas.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/contract/json.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// Where one monitor lies in the picture, in picture pixels.
struct Place {
  int Monitor = 0;  // the monitor's Index
  int X = 0, Y = 0;
  int W = 0, H = 0;  // each at least 1
  friend bool operator==(const Place&, const Place&) = default;
};

// What the picture shows.
struct View {
  bool All = false;  // the all-screens picture
  int Width = 0, Height = 0;
  double Scale = 1;           // picture pixels per virtual-desktop pixel, at most 1
  bool Limited = false;       // scaled down to fit
  std::vector<Place> Places;  // one per monitor, in monitor-list order
  friend bool operator==(const View&, const View&) = default;
};

// {"monitor":..,"x":..,"y":..,"w":..,"h":..} and {"all":..,"width":..,"height":..,
// "scale":..,"limited":..,"places":[..]}: every member, in this order.
void WritePlace(contract::Writer& w, const Place& p);
void WriteView(contract::Writer& w, const View& v);
std::string ViewJSON(const View& v);

// Lays out list on one canvas of at most maxWidth x maxHeight (3840 x 2160 when
// <= 0). With inPoints, monitor sizes are measured in points of the reference
// scale (the primary's). Never fails.
View Arrange(const std::vector<Monitor>& list, int maxWidth, int maxHeight, bool inPoints);

// Opens one duplicator per placed monitor of list through source. Fails with
// the first open error (the others closed again), or ErrNoMonitor when the view
// places none of them.
base::Result<std::unique_ptr<Duplicator>> openComposite(Source& source, const std::vector<Monitor>& list,
                                                        const View& view);

// The all-screens duplicator. Used by the capture thread only; no lock.
class compositeDup final : public Duplicator, public Kinder {
 public:
  void Close() override;
  // Asks every monitor in turn, each with its share of timeout (at least 1 ms),
  // and draws what changed. The frame's pixels are the canvas, valid until the
  // next Next or Close.
  base::Result<std::optional<Frame>> Next(Duration timeout) override;
  std::string Kind() const override { return kind; }

  std::vector<std::unique_ptr<Duplicator>> subs;
  std::vector<Monitor> mons;
  std::vector<Place> places;
  View view;
  std::vector<std::uint8_t> canvas;  // stride x view.Height, BGRA
  int stride = 0;
  Pointer ptr;  // the pointer last reported by any sub
  std::string kind;
};

// Draws rectangle r of a sw x sh sub picture into place p of a cw x ch canvas:
// copied when the sizes match, else averaged over each canvas pixel's source box.
// Nothing is drawn outside the place or the canvas.
void blitScaled(std::span<std::uint8_t> canvas, int canvasStride, int cw, int ch, std::span<const std::uint8_t> src,
                const Place& p, int srcStride, int sw, int sh, Rect r);

}  // namespace fernlight::screen
