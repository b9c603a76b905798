#include "internal/chatwin/chathost/host.h"

#include <fmt/format.h>

#include "internal/base/thread.h"
#include "internal/chatpage/chatpage.h"
#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::chathost {

void output::emit(std::string_view event, std::string_view reason, std::optional<chatwin::HostSend> send,
                  std::optional<bool> typing) {
  const std::string line = chatwin::EncodeHostOut(chatwin::HostOut{
                               .Event = std::string(event),
                               .Reason = std::string(reason),
                               .Send = std::move(send),
                               .Typing = typing,
                           }) +
                           "\n";
  std::lock_guard lock(mu_);
  base::Ignore(w_.Write(line), "only a parent that is gone refuses, and its end of our input closing ends us");
}

std::string renderScript(const chatwin::View& view) {
  // The writer escapes <, >, &, U+2028 and U+2029, so the view never ends the
  // script early and is always a valid expression.
  return "window.vorRender && window.vorRender(" + contract::Write(chatwin::ViewJSON(view)) + ");";
}

std::string sentScript(std::int64_t id, bool ok) {
  return fmt::format("window.vorSent && window.vorSent({}, {});", id, ok);
}

std::string typingScript(bool on) { return fmt::format("window.vorTyping && window.vorTyping({});", on); }

std::string focusScript() { return "window.vorFocus && window.vorFocus();"; }

void bridge::follow(chatwin::ByteSource& input) {
  chatwin::LineReader lines(input, chatwin::kChildLineBuffer, chatwin::kChildLineLimit);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) break;
    auto in = chatwin::DecodeHostIn(**line);
    if (!in) continue;
    if (in->View) {
      ui_.dispatch([this, title = in->View->Title, script = renderScript(*in->View)] {
        if (!title.empty()) ui_.setTitle(title);
        ui_.runScript(script);
      });
    }
    if (in->Sent) ui_.dispatch([this, script = sentScript(in->Sent->ID, in->Sent->OK)] { ui_.runScript(script); });
    if (in->Typing) ui_.dispatch([this, script = typingScript(*in->Typing)] { ui_.runScript(script); });
    if (in->Show) {
      ui_.dispatch([this] {
        ui_.show();
        ui_.runScript(focusScript());
      });
    }
    if (in->Attention) ui_.dispatch([this] { ui_.attention(); });
    if (in->Close) break;
  }
  ui_.dispatch([this] { ui_.destroy(); });
}

void bridge::fromPage(std::string_view text) {
  if (text.size() > kPageMessageLimit) return;
  std::string t, msgText;
  std::int64_t id = 0;
  bool on = false;
  if (!contract::ReadRecord(text,
                            contract::Fields().Text("t", &t).Int("id", &id).Text("text", &msgText).Bool("on", &on))) {
    return;
  }
  if (t == "ready") {
    if (ready_) return;
    ready_ = true;
    out_.emit("ready");
  } else if (t == "send") {
    if (ready_ && id > 0) out_.emit({}, {}, chatwin::HostSend{id, std::move(msgText)});
  } else if (t == "typing") {
    if (ready_) out_.emit({}, {}, std::nullopt, on);
  } else if (t == "error") {
    // A character cut at the limit is written by the JSON writer as U+FFFD.
    out_.emit("error", std::string_view(msgText).substr(0, kErrorReasonLimit));
  }
  // "hide" and anything else: no action.
}

int runHost(chatwin::ByteSource& input, chatwin::ByteSink& out, const std::string& dataDir, hostPlatform& platform) {
  output o(out);
  auto version = platform.runtimeVersion();
  if (!version || version->empty()) {
    o.emit("unavailable", kNoRuntime);
    return 3;
  }
  if (base::Error err = platform.create()) {
    o.emit("unavailable", err.Text());
    return 3;
  }
  bridge b(o, platform);
  if (platform.embed(dataDir, [&b](std::string text) { b.fromPage(text); })) {
    o.emit("unavailable", kNoWebView);
    return 3;
  }
  platform.configure();
  platform.navigate(chatpage::SessionHTML());
  base::Thread reader("chat host input", [&b, &input] { b.follow(input); });
  platform.loop();
  o.emit("closed");
  // The window went with the reader's last work, so the reader has ended.
  reader.Join();
  return 0;
}

}  // namespace fernlight::chathost
