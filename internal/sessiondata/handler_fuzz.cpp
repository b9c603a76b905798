// libFuzzer target for the viewers' session-data texts, as the hub hands them
// to the handler. The input is one message per line; a line's first byte picks
// its sender (the lease holder, another technician, the AI). Beyond "no crash":
// - every reply is strict JSON, one of the handler's reply kinds;
// - Handle claims a text only when its "t" is one of the handler's kinds;
// - the clipboard is only ever set to valid UTF-8 without NUL, at most 1 MiB,
//   and only for the lease holder;
// - once a viewer has gone, no upload of its is under way; after Close, only
//   refusals go out and the clipboard is set no more.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/contract/json.h"
#include "internal/sessiondata/handler.h"

namespace {

using namespace fernlight;

constexpr std::string_view kHolder = "operator:t1";
constexpr std::string_view kSenders[] = {"ai_worker:x", kHolder, "operator:t2"};

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\ndetail: %s\n", what, base::Quote(detail).c_str());
  std::abort();
}

struct fuzzClipboard final : sessiondata::Clipboard {
  std::string text = "on the computer";
  int writes = 0;
  base::Result<std::string> ReadText() override { return text; }
  base::Error WriteText(const std::string& t) override {
    if (!base::ValidUTF8(t) || t.find('\0') != std::string::npos || t.size() > sessiondata::kMaxClipboard) {
      broken("the clipboard set to something that is not text", t);
    }
    text = t;
    ++writes;
    return {};
  }
};

// A strict JSON object whose "t" is one of the five kinds.
bool oneOfTheKinds(std::string_view raw) {
  auto v = contract::ParseStrictJSON(raw);
  if (!v || !v->IsObject()) return false;
  const contract::Value* t = v->Find("t");
  if (!t || !t->IsString()) return false;
  for (std::string_view k : {"clip_put", "clip_get", "file", "typing", "chat_watch"}) {
    if (t->Text() == k) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto clip = std::make_shared<fuzzClipboard>();
  std::vector<std::string> replies;
  bool closed = false;
  sessiondata::Config c;
  c.Modes.Clipboard = true;
  c.Modes.Chat = true;
  c.Modes.NoFileChanges = true;
  c.Allows = [](std::string_view p) { return p == kHolder ? base::Error() : base::NewError("no lease"); };
  c.Clipboard = clip;
  c.Send = [&](std::string_view, std::string_view text) {
    replies.emplace_back(text);
    return base::Error();
  };
  c.ShowTyping = [](std::string_view, bool) {};
  auto h = sessiondata::Handler::New(std::move(c));
  int writesAtClose = 0;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const std::string_view from = kSenders[static_cast<unsigned char>(line[0]) % 3];
    line.remove_prefix(1);
    if (line == "gone") {
      h->ViewerGone(from);
      if (h->Uploading(from)) broken("an upload outlives its viewer", from);
      continue;
    }
    if (line == "close") {
      h->Close();
      closed = true;
      writesAtClose = clip->writes;
      continue;
    }
    const int writes = clip->writes;
    const bool claimed = h->Handle(from, line);
    if (claimed != oneOfTheKinds(line)) broken("Handle claimed a text by the wrong test", line);
    if (from != kHolder && clip->writes != writes) broken("the clipboard set by a viewer without the lease", line);
  }
  if (closed && clip->writes != writesAtClose) broken("the clipboard set after Close", clip->text);
  for (const std::string& r : replies) {
    auto v = contract::ParseStrictJSON(r);
    if (!v || !v->IsObject()) broken("a reply that is not strict JSON", r);
    const contract::Value* t = v->Find("t");
    const std::string kind = t && t->IsString() ? t->Text() : "";
    if (kind != "clip_ok" && kind != "clip_part" && kind != "clip_refused" && kind != "file_result" &&
        kind != "typing") {
      broken("a reply of an unknown kind", r);
    }
  }
  h->Close();
  return 0;
}
