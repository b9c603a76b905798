// The main window's layout and texts.
#include <algorithm>

#include "cmd/kt-fernlight/main_window/main_window.h"
#include "internal/base/text.h"
#include "internal/notice/model.h"

namespace fernlight::app {

double scaleFor(unsigned dpi) { return dpi == 0 ? 1.0 : double(dpi) / 96.0; }

int px(int v, double scale) { return int(v * scale + 0.5); }

MainLayout mainLayout(double scale, int extra) {
  auto p = [scale](int v) { return px(v, scale); };
  extra = std::max(extra, 0);
  MainLayout l;
  const int m = p(20), W = p(640), H = p(380) + extra;
  l.width = W;
  l.height = H;
  l.icon = {m, m, p(48), p(48)};
  l.title = {m + p(62), m + p(10), W - 2 * m - p(62), p(30)};
  l.body = {m, m + p(68), W - 2 * m, p(130) + extra};
  // Without the code box the body may reach down to the note line, so that long
  // texts keep their last paragraph in view.
  l.bodyTall = {m, m + p(68), W - 2 * m, p(252) - p(68) - p(4) + extra};
  l.edit = {(W - p(200)) / 2, m + p(202) + extra, p(200), p(42)};
  l.note = {m, m + p(252) + extra, W - 2 * m, p(44)};
  for (int j = 0; j < 4; ++j) {
    l.buttons[std::size_t(j)] = {W - m - (4 - j) * p(140) - (3 - j) * p(8), H - m - p(36), p(140), p(36)};
  }
  return l;
}

BodyFit fitBody(double scale, bool code, int room, const std::function<int(int, int)>& need) {
  const MainLayout usual = mainLayout(scale);
  const Box& box = code ? usual.body : usual.bodyTall;
  const int spare = room > 0 ? std::max(room - usual.height, 0) : -1;  // -1: no limit
  for (int size = kTextSize; size >= kMinTextSize; --size) {
    const int extra = std::max(need(size, box.w) - box.h, 0);
    if (spare < 0 || extra <= spare) return {size, extra};
  }
  return {kMinTextSize, spare};
}

int fitButtons(double scale, const std::function<int(int)>& widest) {
  const int room = mainLayout(scale).buttons[0].w - 2 * px(kButtonPad, scale);
  for (int size = kTextSize; size > kMinTextSize; --size) {
    if (widest(size) <= room) return size;
  }
  return kMinTextSize;
}

int slotButton(int slot, int n) {
  const int k = std::min(n, 4) - 4 + slot;
  return k < 0 ? -1 : k;
}

std::string supportName(const brand::ProviderContext& provider) {
  return provider.DisplayName().empty() ? std::string("IT support") : provider.DisplayName();
}

std::string shownSupportName(const brand::ProviderContext& provider) {
  return notice::CutText(notice::ShowableText(supportName(provider)), kShownNameMax);
}

std::string technicianName(std::string_view technician, std::string_view fallback, bool cut) {
  if (base::TrimSpace(technician).empty()) return std::string(fallback);
  std::string shown = notice::ShowableText(technician);
  return cut ? notice::CutText(shown, kShownNameMax) : shown;
}

std::string recordedConsentText(std::string_view name) {
  return "This session is recorded: " + std::string(name) +
         " keeps the picture of your screen for a set time, then deletes it. No sound is recorded.";
}

std::string recordedLine(bool recorded) { return recorded ? "\n\nThis session is being recorded." : ""; }

std::string barText(std::string_view name, std::string_view who, bool recorded) {
  std::string s = std::string(name) + " is connected. " + std::string(who) + " can see and control this screen.";
  if (recorded) s += " This session is being recorded.";
  return s;
}

std::string codeText(std::string_view note) {
  const std::string prompt = "Type the 6 digit code your technician gave you, then press Connect.";
  if (note.empty()) return prompt;
  return std::string(note) + "\n\n" + prompt;
}

std::string consentText(std::string_view technician, bool recorded, const brand::ProviderContext& provider) {
  const std::string who = technicianName(technician, "A technician", true);
  const std::string name = shownSupportName(provider);
  std::string s = who + " from " + name + " wants to see and control your screen.\n\n" +
                  "Only choose Allow if you are talking to " + name + " now. You can end the session at any time";
  if (!recorded) return s + ", and nothing is recorded.";
  return s + ".\n\n" + recordedConsentText(name);
}

std::string connectedText(const ConnectedInfo& info) {
  const std::string who = technicianName(info.Technician, "Your technician", true);
  return who + " from " + shownSupportName(info.Provider) +
         " can see and control your screen.\n\nPress End session at any time to stop. " +
         "Run as administrator lets them deal with administrator prompts; Windows asks you first." +
         recordedLine(info.Recorded);
}

std::string installText(const brand::ProviderContext& provider) {
  return "This installs the Quenvo agent on this computer, so " + shownSupportName(provider) +
         " can look after it and help you in future without a code.\r\n\r\nWindows will ask you to allow it. "
         "Install it now?";
}

}  // namespace fernlight::app
