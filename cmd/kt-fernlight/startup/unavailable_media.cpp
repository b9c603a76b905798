#include "cmd/kt-fernlight/startup/unavailable_media.h"

#include <atomic>
#include <string>

#include "internal/contract/record.h"

namespace fernlight::app {
namespace {

class unavailable final : public Media {
 public:
  unavailable(base::Logger log, SignalSender send) : log_(std::move(log)), send_(std::move(send)) {}

  void Close() override { closed_ = true; }
  void Control(std::string_view, std::string_view) override {}
  void Signal(std::string_view from, std::string_view payload) override {
    if (closed_) return;
    base::Result<contract::Value> v = contract::ParseJSON(payload);
    if (!v || !v->IsObject()) return;
    const contract::Value* kind = v->Find("kind");
    if (!kind || !kind->IsString() || kind->Text() != "offer") return;
    log_.Warn("viewer offer not answered: this build shares no screen", {{"viewer", std::string(from)}});
    send_(R"({"v":1,"kind":"bye"})");
  }

 private:
  base::Logger log_;
  SignalSender send_;
  std::atomic<bool> closed_{false};
};

}  // namespace

MediaFactory unavailableMedia(base::Logger log) {
  return [log](SignalSender send, const MediaRequest&) -> base::Result<std::shared_ptr<Media>> {
    return std::make_shared<unavailable>(log, std::move(send));
  };
}

}  // namespace fernlight::app
