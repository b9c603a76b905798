#include "internal/remotetools/consoles/console.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

constexpr std::string_view kShells[] = {"cmd", "powershell"};

}  // namespace

const base::Error ErrConsoleEnded = base::NewError("the console's output has ended");

std::span<const std::string_view> platformShells() { return kShells; }

base::Error checkConsoleRequest(const Request& r) {
  const std::string_view op = r.Op;
  if (op == "console_open" || op == "console_resize") {
    if (op == "console_open" && std::find(kShells, std::end(kShells), r.Shell) == std::end(kShells)) {
      return badf(fmt::format("shell must be {}: that is what {} offers", joinOr(kShells), "this Windows device"));
    }
    if (base::Error err = inRange("cols", r.Cols, 20, 500)) return err;
    return inRange("rows", r.Rows, 5, 200);
  }
  if (op == "console_input") {
    if (r.Data.size() > 8192) return badf(fmt::format("data must be at most {} bytes", 8192));
  }
  return {};
}

base::Result<std::unique_ptr<Console>> ConsoleLauncher::StartConsole(std::string_view, int, int) {
  return base::Fail(ErrUnsupported);
}

lineEditor::fed lineEditor::feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  fed out;
  static constexpr std::string_view kRubOut = "\b \b";
  for (std::size_t pos = 0; pos < bytes.size();) {
    const base::DecodedRune d = base::DecodeRune(bytes, pos);
    pos += d.size;
    const char32_t c = d.rune;
    if (esc_ == 2) {
      esc_ = 1;
      continue;
    }
    if (esc_ == 1) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') esc_ = 0;
      continue;
    }
    if (c == 27) {
      esc_ = 2;
    } else if (c == '\r' || c == '\n') {
      out.echo += "\r\n";
      std::string line;
      for (char32_t r : line_) base::AppendUTF8(line, r);
      out.lines.push_back(line + "\r\n");
      line_.clear();
    } else if (c == 8 || c == 127) {
      if (!line_.empty()) {
        line_.pop_back();
        out.echo += kRubOut;
      }
    } else if (c == 21) {
      for (std::size_t i = 0; i < line_.size(); ++i) out.echo += kRubOut;
      line_.clear();
    } else if (c < ' ' && c != '\t') {
      // Ctrl-C and the other controls mean nothing to a plain shell's input.
    } else {
      line_.push_back(c);
      base::AppendUTF8(out.echo, c);
    }
  }
  return out;
}

std::pair<std::string_view, std::string_view> completeUTF8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t start = n;
  for (std::size_t i = n; i > 0 && n - i < 4; --i) {
    if ((at(i - 1) & 0xC0) != 0x80) {
      start = i - 1;
      break;
    }
  }
  const std::pair<std::string_view, std::string_view> whole{bytes, {}};
  if (start == n) return whole;
  const unsigned char b = at(start);
  const std::size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  const std::size_t have = n - start;
  if (need == 0 || have >= need) return whole;
  if (have >= 2) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    if (at(start + 1) < lo || at(start + 1) > hi) return whole;
  }
  return {bytes.substr(0, start), bytes.substr(start)};
}

std::string validUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inBad = false;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const base::DecodedRune d = base::DecodeRune(bytes, pos);
    const bool bad = d.rune == base::kReplacementChar && d.size == 1;
    if (bad && !inBad) base::AppendUTF8(out, base::kReplacementChar);
    if (!bad) out.append(bytes.substr(pos, d.size));
    inBad = bad;
    pos += d.size;
  }
  return out;
}

}  // namespace fernlight::remotetools
