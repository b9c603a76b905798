// The chat's pure text functions: cleaning, initials, the view and the transcript.
#include <chrono>
#include <cstdio>

#include "internal/base/text.h"
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

namespace {

bool dropped(char32_t r) {
  if (r == '\n' || r == '\t') return false;
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  if (r == 0x202D || r == 0x202E) return true;  // the direction overrides
  return r >= 0x2066 && r <= 0x2069;            // the isolates and their end
}

// Letters of the scripts a name is likely written in; the rest of the planes
// that hold only letters (CJK, Hangul, kana) count as letters too.
bool isLetter(char32_t r) {
  if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z')) return true;
  if (r < 0xAA) return false;
  if (r == 0xAA || r == 0xB5 || r == 0xBA) return true;
  if (r >= 0xC0 && r <= 0x2AF) return r != 0xD7 && r != 0xF7;
  if (r >= 0x370 && r <= 0x3FF)
    return r != 0x375 && r != 0x37E && r != 0x384 && r != 0x385 && r != 0x387 && r != 0x3F6 &&
           !(r >= 0x378 && r <= 0x379) && !(r >= 0x380 && r <= 0x383);
  if (r >= 0x400 && r <= 0x52F) return !(r >= 0x482 && r <= 0x489);
  if (r >= 0x531 && r <= 0x556) return true;
  if (r >= 0x561 && r <= 0x587) return true;
  if (r >= 0x5D0 && r <= 0x5EA) return true;
  if ((r >= 0x620 && r <= 0x64A) || (r >= 0x671 && r <= 0x6D3)) return true;
  if (r >= 0x904 && r <= 0x939) return true;
  if (r >= 0xE01 && r <= 0xE30) return true;
  if (r >= 0x10A0 && r <= 0x10FF) return true;
  if (r >= 0x1100 && r <= 0x11FF) return true;
  if (r >= 0x1E00 && r <= 0x1FBC) return true;
  if ((r >= 0x3041 && r <= 0x3096) || (r >= 0x30A1 && r <= 0x30FA)) return true;
  if ((r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xAC00 && r <= 0xD7A3)) return true;
  return (r >= 0xFF21 && r <= 0xFF3A) || (r >= 0xFF41 && r <= 0xFF5A);
}

char32_t toUpper(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r < 0xB5) return r;
  if (r == 0xB5) return 0x39C;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149) {
    bool oddLower = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (oddLower) return (r % 2 == 0) ? r - 1 : r;
    return (r % 2 == 1) ? r - 1 : r;
  }
  if (r == 0x3C2) return 0x3A3;  // final sigma
  if (r >= 0x3B1 && r <= 0x3CB) return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF)) return (r % 2 == 1) ? r - 1 : r;
  if (r >= 0xFF41 && r <= 0xFF5A) return r - 32;
  return r;
}

std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string Clean(std::string_view text) {
  // Invalid UTF-8 goes first, so that what it separated may join (a CR LF pair).
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text, i);
    if (d.size <= 0) break;
    if (!(d.rune == base::kReplacementChar && d.size == 1)) valid.append(text.substr(i, std::size_t(d.size)));
    i += std::size_t(d.size);
  }
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    base::DecodedRune d = base::DecodeRune(valid, i);
    if (d.rune == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n') {
      ++i;  // the LF that follows is kept
      continue;
    }
    if (!dropped(d.rune)) kept.append(valid, i, std::size_t(d.size));
    i += std::size_t(d.size);
  }
  std::string_view trimmed = base::TrimSpace(kept);
  std::size_t cut = 0, count = 0;
  while (cut < trimmed.size() && count < kMaxText) {
    cut += std::size_t(base::DecodeRune(trimmed, cut).size);
    ++count;
  }
  return std::string(trimmed.substr(0, cut));
}

std::string Initials(std::string_view name) {
  std::vector<char32_t> letters;
  bool inWord = false, taken = false;
  for (std::size_t i = 0; i < name.size();) {
    base::DecodedRune d = base::DecodeRune(name, i);
    i += std::size_t(d.size);
    if (base::IsSpace(d.rune)) {
      inWord = false;
      continue;
    }
    if (!inWord) {
      inWord = true;
      taken = false;
    }
    if (!taken && isLetter(d.rune)) {
      letters.push_back(toUpper(d.rune));
      taken = true;
    }
  }
  std::string out;
  if (letters.empty()) return "?";
  base::AppendUTF8(out, letters.front());
  if (letters.size() > 1) base::AppendUTF8(out, letters.back());
  return out;
}

std::string cleanName(std::string_view name) {
  std::string out = Clean(name);
  for (char& c : out) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

std::string technicianName(const Options& opts) {
  std::string name = cleanName(opts.Technician);
  return name.empty() ? "Your technician" : name;
}

std::string localClock(base::SysTime t) {
  using namespace std::chrono;
  const auto local = t + base::LocalOffset(t);
  const auto day = floor<days>(local);
  const hh_mm_ss<minutes> hm(floor<minutes>(local - day));
  char buf[24];  // room for any two ints, though the hours stay under 24
  std::snprintf(buf, sizeof buf, "%02d:%02d", int(hm.hours().count()), int(hm.minutes().count()));
  return buf;
}

View buildView(const std::vector<numbered>& lines, const Options& opts) {
  View v;
  v.Title = opts.Title;
  v.Technician = technicianName(opts);
  v.Initials = base::TrimSpace(opts.Technician).empty() ? "?" : Initials(v.Technician);
  v.Company = opts.Provider.DisplayName().empty() ? "IT support" : opts.Provider.DisplayName();
  v.Recording = opts.Recording;
  v.Intro = opts.Intro;
  v.Lines.reserve(lines.size());
  for (const numbered& n : lines) {
    ViewLine l;
    l.ID = n.id;
    if (n.line.System) {
      l.Kind = "system";
    } else if (n.line.Mine) {
      l.Kind = "you";
      l.Who = "You";
    } else {
      l.Kind = "them";
      l.Who = cleanName(n.line.Who);
      if (l.Who.empty()) l.Who = v.Technician;
    }
    l.Text = n.line.Text;
    if (n.line.At) l.Time = localClock(*n.line.At);
    v.Lines.push_back(std::move(l));
  }
  return v;
}

std::string Transcript(std::string_view intro, const std::vector<Line>& lines) {
  if (lines.empty()) return std::string(intro);
  std::string out;
  for (const Line& l : lines) {
    if (!out.empty()) out += "\r\n\r\n";
    if (!l.System) {
      std::string who = l.Mine ? std::string("You") : cleanName(l.Who);
      out += who;
      if (l.At) out += " (" + localClock(*l.At) + ")";
      out += ":\r\n";
    }
    out += crlf(l.Text);
  }
  return out;
}

contract::Value ViewJSON(const View& view) {
  std::vector<contract::Value> lines;
  lines.reserve(view.Lines.size());
  for (const ViewLine& l : view.Lines) {
    lines.push_back(
        contract::Value::Object({{"id", l.ID}, {"kind", l.Kind}, {"who", l.Who}, {"text", l.Text}, {"time", l.Time}}));
  }
  return contract::Value::Object({{"title", view.Title},
                                  {"technician", view.Technician},
                                  {"initials", view.Initials},
                                  {"company", view.Company},
                                  {"recording", view.Recording},
                                  {"intro", view.Intro},
                                  {"maxText", view.MaxText},
                                  {"lines", contract::Value::Array(std::move(lines))}});
}

}  // namespace fernlight::chatwin
