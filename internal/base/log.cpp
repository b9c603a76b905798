#include "internal/base/log.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace fernlight::base {

std::string LevelName(Level level) {
  const int v = static_cast<int>(level);
  auto named = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (v < static_cast<int>(Level::Info)) return named("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return named("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return named("WARN", v - static_cast<int>(Level::Warn));
  return named("ERROR", v - static_cast<int>(Level::Error));
}

bool NeedsLogQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += static_cast<size_t>(d.size);
  }
  return false;
}

namespace {

void appendText(std::string& out, std::string_view s) {
  if (NeedsLogQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

}  // namespace

std::string Attr::ValueText() const {
  struct visitor {
    std::string operator()(std::string_view s) const {
      std::string out;
      appendText(out, s);
      return out;
    }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const base::Error& e) const {
      if (!e) return "<nil>";
      return (*this)(std::string_view(e.Text()));
    }
  };
  return std::visit(visitor{}, value_);
}

Error MemoryLogWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  records_.emplace_back(record);
  return {};
}

std::vector<std::string> MemoryLogWriter::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

struct Logger::sink {
  std::shared_ptr<LogWriter> out;
  Level min;
  std::shared_ptr<Clock> clock;
};

Logger Logger::Text(std::shared_ptr<LogWriter> out, LogOptions options) {
  Logger l;
  if (!out) return l;
  l.sink_ = std::make_shared<sink>();
  l.sink_->out = std::move(out);
  l.sink_->min = options.min;
  l.sink_->clock = options.clock ? std::move(options.clock) : RealClock();
  return l;
}

bool Logger::Enabled(Level level) const { return sink_ && static_cast<int>(level) >= static_cast<int>(sink_->min); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string record = "time=";
  record += FormatRFC3339Millis(sink_->clock->Now());
  record += " level=";
  record += LevelName(level);
  record += " msg=";
  appendText(record, msg);
  for (const Attr& a : attrs) {
    record += ' ';
    appendText(record, a.Key());
    record += '=';
    record += a.ValueText();
  }
  record += '\n';
  // The writer takes whole records and is thread-safe itself, so no lock here.
  Ignore(sink_->out->Write(record), "a failing log must not change what the program does");
}

}  // namespace fernlight::base
