#include "internal/notice/layout.h"

#include <algorithm>

#include "internal/base/text.h"

namespace fernlight::notice {

int Scale(int v, int dpi) {
  if (dpi <= 0) dpi = 96;
  return (v * dpi + 48) / 96;
}

Point Spot(const Rect& work, int w, int spot, int dpi) {
  Point p;
  switch (spot) {
    case 1: p.X = work.Left + work.Width() / 4 - w / 2; break;
    case 2: p.X = work.Left + (work.Width() * 3) / 4 - w / 2; break;
    default: p.X = work.Left + (work.Width() - w) / 2; break;
  }
  p.Y = work.Top + Scale(8, dpi);
  return p;
}

std::string_view String(Kind k) {
  switch (k) {
    case Kind::Icon: return "icon";
    case Kind::Status: return "status";
    case Kind::Divider: return "divider";
    case Kind::Company: return "company";
    case Kind::Person: return "person";
    case Kind::Technician: return "technician";
    case Kind::Button: return "button";
    case Kind::Minimise: return "minimise";
  }
  return "";
}

bool clickable(Kind k) { return k == Kind::Icon || k == Kind::Button || k == Kind::Minimise; }

std::optional<Part> BarLayout::Hit(int x, int y) const {
  for (const Part& p : Parts) {
    Rect r = p.Rect;
    if (p.Kind == Kind::Icon || p.Kind == Kind::Minimise) {
      r.Top = 0;
      r.Bottom = Height;
    }
    if (r.Contains(x, y)) return p;
  }
  return std::nullopt;
}

BarLayout barWith(std::string_view status, std::string_view company, std::string_view technician,
                  const std::vector<std::string>& labels, const DPFunc& dp, const MeasureFunc& measure, int companyCap,
                  int technicianCap) {
  BarLayout l;
  const int h = dp(44);
  auto add = [&](Kind kind, int left, int top, int right, int bottom, std::string text = {}, int button = 0) {
    l.Parts.push_back(Part{kind, Rect{left, top, right, bottom}, std::move(text), button});
    return right;
  };
  auto divider = [&](int x) {
    const int left = x + dp(12);
    const int top = (h - dp(18)) / 2;
    return add(Kind::Divider, left, top, left + std::max(1, dp(1)), top + dp(18));
  };

  int x = add(Kind::Icon, dp(14), 0, dp(14) + dp(26), h);
  {
    const int left = x + dp(10);
    x = add(Kind::Status, left, 0, left + measure(status, true), h, std::string(status));
  }
  if (!base::TrimSpace(company).empty()) {
    x = divider(x);
    const int left = x + dp(12);
    x = add(Kind::Company, left, 0, left + std::min(measure(company, false), companyCap), h, std::string(company));
  }
  if (!base::TrimSpace(technician).empty()) {
    x = divider(x);
    int left = x + dp(12);
    x = add(Kind::Person, left, 0, left + dp(16), h);
    left = x + dp(6);
    x = add(Kind::Technician, left, 0, left + std::min(measure(technician, false), technicianCap), h,
            std::string(technician));
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int left = x + (i == 0 ? dp(16) : dp(8));
    const int width = dp(12) + dp(16) + dp(6) + measure(labels[i], false) + dp(14);
    const int top = (h - dp(30)) / 2;
    x = add(Kind::Button, left, top, left + width, top + dp(30), labels[i], int(i));
  }
  x = divider(x);
  {
    const int left = x + dp(12);
    const int top = (h - dp(28)) / 2;
    x = add(Kind::Minimise, left, top, left + dp(28), top + dp(28));
  }
  l.Width = x + dp(14) - dp(18) / 2;
  l.Height = h;
  return l;
}

int measuredOr(const BarLayout& l, Kind k) {
  for (const Part& p : l.Parts) {
    if (p.Kind == k) return p.Rect.Width();
  }
  return 0;
}

BarLayout Bar(std::string_view status, std::string_view company, std::string_view technician,
              const std::vector<std::string>& labels, int dpi, const MeasureFunc& measure, int maxWidth) {
  const DPFunc dp = [dpi](int v) { return Scale(v, dpi); };
  int companyCap = dp(220);
  int technicianCap = dp(220);
  BarLayout l = barWith(status, company, technician, labels, dp, measure, companyCap, technicianCap);
  for (int pass = 0; pass < 4 && maxWidth > 0 && l.Width > maxWidth; ++pass) {
    const int over = l.Width - maxWidth;
    const int cw = measuredOr(l, Kind::Company);
    const int tw = measuredOr(l, Kind::Technician);
    if (cw < tw) {
      technicianCap = std::max(dp(48), tw - over);
    } else {
      companyCap = std::max(dp(48), cw - over);
    }
    l = barWith(status, company, technician, labels, dp, measure, companyCap, technicianCap);
  }
  return l;
}

}  // namespace fernlight::notice
