// The expanded bar's layout, the screen positions of bar and tab, and the lengths
// in device pixels. Integer arithmetic only; the text widths come from the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernlight::notice {

// v dp at dpi as device pixels: (v × dpi + 48) / 96; a dpi of 0 or less counts as 96.
int Scale(int v, int dpi);

// Right and bottom exclusive.
struct Rect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(int x, int y) const { return Left <= x && x < Right && Top <= y && y < Bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  int X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The top-left corner of a window w wide at spot 0 (centred), 1 (first quarter)
// or 2 (third quarter) of the work area, just below its top.
Point Spot(const Rect& work, int w, int spot, int dpi);

// What a laid-out element is.
enum class Kind : int {
  Icon = 0,
  Status = 1,
  Divider = 2,
  Company = 3,
  Person = 4,
  Technician = 5,
  Button = 6,
  Minimise = 7,
};
std::string_view String(Kind k);
// Icon, button and minimise react to clicks.
bool clickable(Kind k);

struct Part {
  notice::Kind Kind = Kind::Icon;
  notice::Rect Rect;
  std::string Text;  // status, company, technician or label; empty for the others
  int Button = 0;    // index in the spec's buttons for a button part
  friend bool operator==(const Part&, const Part&) = default;
};

struct BarLayout {
  int Width = 0;
  int Height = 0;
  std::vector<Part> Parts;  // in drawing order, left to right

  // The first part holding the point; icon and minimise count over the bar's
  // whole height.
  std::optional<Part> Hit(int x, int y) const;
};

// The width in device pixels of a text in the regular (false) or semibold (true)
// text font.
using MeasureFunc = std::function<int(std::string_view text, bool semibold)>;
using DPFunc = std::function<int(int)>;

// One layout pass with the given caps on the two names' widths.
BarLayout barWith(std::string_view status, std::string_view company, std::string_view technician,
                  const std::vector<std::string>& labels, const DPFunc& dp, const MeasureFunc& measure, int companyCap,
                  int technicianCap);

// The width of the first part of kind k, or 0.
int measuredOr(const BarLayout& l, Kind k);

// The expanded bar, with the names shrunk (up to four passes) to fit maxWidth
// when that is above 0.
BarLayout Bar(std::string_view status, std::string_view company, std::string_view technician,
              const std::vector<std::string>& labels, int dpi, const MeasureFunc& measure, int maxWidth);

}  // namespace fernlight::notice
