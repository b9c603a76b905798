// Test-only: plays the person at the program's window. Each argument is one step,
// done in order: "see:TEXT" waits until some text in the window contains TEXT;
// "chat-see:TEXT" waits until the chat window is visible and its conversation
// contains TEXT; "chat-say:TEXT" types TEXT into the chat window's box and presses
// its Send button; any other argument is the label of a button to wait for and press. Exits 0 when
// every step was done, 1 (naming the step) when one could not be done in time.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/win/text_windows.h"

namespace {

constexpr auto kStepLimit = std::chrono::seconds(60);

std::string textOf(HWND w) {
  wchar_t buf[2048];
  int n = GetWindowTextW(w, buf, 2048);
  return fernlight::win::ToUTF8(std::wstring_view(buf, size_t(n)));
}

struct search {
  std::string want;
  bool button;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<search*>(p);
  if (!IsWindowVisible(w)) return TRUE;
  if (s->button) {
    wchar_t cls[64];
    GetClassNameW(w, cls, 64);
    if (lstrcmpiW(cls, L"Button") == 0 && IsWindowEnabled(w) && textOf(w) == s->want) {
      s->found = w;
      return FALSE;
    }
  } else if (textOf(w).find(s->want) != std::string::npos) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

HWND find(const search& proto) {
  HWND main = FindWindowW(L"VarnaskFernlight", nullptr);
  if (!main || !IsWindowVisible(main)) return nullptr;
  search s = proto;
  EnumChildWindows(main, visit, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The visible chat window's control with the id: 10 the conversation, 11 the box, 1 Send.
HWND chatControl(int id) {
  HWND chat = FindWindowW(L"TovraneSessionChat", nullptr);
  if (!chat || !IsWindowVisible(chat)) return nullptr;
  return GetDlgItem(chat, id);
}

// An edit control's text: another process's GetWindowText gives only a caption,
// so the control is asked.
std::string controlText(HWND w) {
  static wchar_t buf[65536];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, &n))
    return {};
  return fernlight::win::ToUTF8(std::wstring_view(buf, std::size_t(n)));
}

// One chat step; false while it cannot be done yet.
bool chatStep(const std::string& step) {
  if (step.rfind("chat-see:", 0) == 0) {
    HWND t = chatControl(10);
    return t && controlText(t).find(step.substr(9)) != std::string::npos;
  }
  HWND box = chatControl(11), send = chatControl(1);
  if (!box || !send) return false;
  SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(fernlight::win::ToWide(step.substr(9)).c_str()));
  SendMessageW(send, BM_CLICK, 0, 0);
  return true;
}

// What the chat window shows, for a chat step that could not be done.
std::string chatShown() {
  HWND chat = FindWindowW(L"TovraneSessionChat", nullptr);
  if (!chat) return "no chat window";
  if (!IsWindowVisible(chat)) return "the chat window is hidden";
  HWND t = GetDlgItem(chat, 10);
  if (!t) return "the chat window has no conversation";
  return "the chat window shows [" + controlText(t) + "]";
}

BOOL CALLBACK describe(HWND w, LPARAM p) {
  if (IsWindowVisible(w)) {
    std::string& seen = *reinterpret_cast<std::string*>(p);
    seen += " [" + textOf(w) + (IsWindowEnabled(w) ? "" : " (disabled)") + "]";
  }
  return TRUE;
}

// What the window shows, for a step that could not be done.
std::string shown() {
  HWND main = FindWindowW(L"VarnaskFernlight", nullptr);
  if (!main) return "no window";
  if (!IsWindowVisible(main)) return "the window is hidden";
  std::string seen = "the window shows";
  EnumChildWindows(main, describe, reinterpret_cast<LPARAM>(&seen));
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto until = std::chrono::steady_clock::now() + kStepLimit;
    if (step.rfind("chat-see:", 0) == 0 || step.rfind("chat-say:", 0) == 0) {
      while (!chatStep(step)) {
        if (std::chrono::steady_clock::now() > until) {
          std::fprintf(stderr, "person: step %d (%s) not possible in time; %s\n", i, step.c_str(), chatShown().c_str());
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    search s{step.rfind("see:", 0) == 0 ? step.substr(4) : step, step.rfind("see:", 0) != 0};
    HWND w = nullptr;
    while (!(w = find(s))) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "person: step %d (%s) not possible in time; %s\n", i, step.c_str(), shown().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (s.button) SendMessageW(w, BM_CLICK, 0, 0);
  }
  return 0;
}
