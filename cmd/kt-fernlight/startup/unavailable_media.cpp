#include "cmd/kt-fernlight/startup/unavailable_media.h"

#include <string>

#include "cmd/kt-fernlight/session/callback_gate.h"
#include "internal/contract/record.h"

namespace fernlight::app {
namespace {

class unavailable final : public Media {
 public:
  unavailable(base::Logger log, SignalSender send) : log_(std::move(log)), send_(std::move(send)) {}

  // A goodbye being sent when Close comes is waited for; none starts later.
  void Close() override { gate_.Close(); }
  void Control(std::string_view, std::string_view) override {}
  void Signal(std::string_view from, std::string_view payload) override {
    base::Result<contract::Value> v = contract::ParseJSON(payload);
    if (!v || !v->IsObject()) return;
    const contract::Value* kind = v->Find("kind");
    if (!kind || !kind->IsString() || kind->Text() != "offer") return;
    gate_.Run([&] {
      log_.Warn("viewer offer not answered: this build shares no screen", {{"viewer", std::string(from)}});
      send_(R"({"v":1,"kind":"bye"})");
    });
  }

 private:
  base::Logger log_;
  SignalSender send_;
  callbackGate gate_;
};

}  // namespace

MediaFactory unavailableMedia(base::Logger log) {
  return [log](SignalSender send, const MediaRequest&) -> base::Result<std::shared_ptr<Media>> {
    return std::make_shared<unavailable>(log, std::move(send));
  };
}

}  // namespace fernlight::app
