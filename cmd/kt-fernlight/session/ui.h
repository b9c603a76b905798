// What the session driver needs from the desktop window, and what it hands the
// connected screen and the notice bar. The window implements UI (newPlatformUI).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/brand/provider.h"

namespace fernlight::app {

// What the connected screen and the notice bar show.
struct ConnectedInfo {
  brand::ProviderContext Provider;  // as the handshake verified it
  std::string Technician;           // the technician's name
  bool Elevated = false;            // the program already has administrator rights
  bool AllowInstall = false;        // an installer is present and the install was allowed
  bool Chat = false;                // the chat is on
  bool Recorded = false;            // the session is recorded
};

// The person's presses on the connected screen and the notice bar. Each puts an
// event into the driver's queue without blocking; any may be empty.
struct Actions {
  std::function<void()> End;
  std::function<void()> Elevate;
  std::function<void()> Install;
  std::function<void()> Chat;
};

// The desktop window's operations; every one may be called from any thread.
class UI {
 public:
  virtual ~UI() = default;

  // The code screen with note above its instruction. The entered text (unchanged,
  // possibly empty) when the person pressed Connect; nothing when the window was
  // closed or ctx ended.
  virtual std::optional<std::string> AskCode(const base::Context& ctx, std::string_view note) = 0;
  // Allow or Refuse; true only for Allow, false as soon as ctx ends.
  virtual bool AskConsent(const base::Context& ctx, std::string_view technician, bool recorded,
                          const brand::ProviderContext& provider) = 0;
  // The final text with one Close button; closes the notice bar. Returns once the
  // window is gone: at the latest after 20 s for the person and 3 s more.
  virtual void Finish(std::string_view text) = 0;
  // The note line of the current screen; returns at once.
  virtual void Message(std::string_view text) = 0;
  // The notice bar's reconnecting mode.
  virtual void Reconnecting(bool on) = 0;
  // The connected screen and the notice bar; the error is the notice bar's.
  virtual base::Error ShowConnected(const ConnectedInfo& info, const Actions& actions) = 0;
  // A status text whose only button, Close, ends the process at once with exit
  // code 1; returns at once.
  virtual void Status(std::string_view text) = 0;
};

}  // namespace fernlight::app
