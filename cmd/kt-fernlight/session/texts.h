// The texts the session shows the person: full sentences addressed to them, kept
// apart from the log's texts.
#pragma once

#include <string_view>

namespace fernlight::app {

// Texts shown to the person.
namespace text {
inline constexpr std::string_view CONNECTING = "Connecting to your IT support...";
inline constexpr std::string_view NOTE_EMPTY = "Type the 6 digit code your technician gave you.";
inline constexpr std::string_view NOTE_LOCKED =
    "Too many wrong codes have been typed from here. Please wait 15 minutes and try again.";
inline constexpr std::string_view NOTE_WRONG =
    "That code is not right, or it has run out. Check it with your technician, or ask them for a new one.";
inline constexpr std::string_view REACH =
    "Fernlight could not reach your IT support. Check this computer is online, then open Fernlight again.";
inline constexpr std::string_view VERIFY =
    "Update Fernlight and ask your technician to reconnect. Your support provider could not be verified for this "
    "session. Nothing was shared.";
inline constexpr std::string_view LOST =
    "The connection to your IT support was lost, so the session has ended. Ask your technician for a new code if "
    "you still need help.";
inline constexpr std::string_view WITHDRAWN =
    "Your technician withdrew the request. Nothing was shared. You can close this window.";
inline constexpr std::string_view REFUSE = "You chose Refuse. Nothing was shared. You can close this window.";
inline constexpr std::string_view SHARE = "Fernlight could not share this screen, so the session was not started.";
inline constexpr std::string_view ENDED =
    "The session has ended. Fernlight has closed its connection and left nothing running on this computer.";
inline constexpr std::string_view NOTICE =
    "Fernlight could not show its notice on this screen, so the session was not started.";
inline constexpr std::string_view NOADMIN = "Administrator rights were not given, so Fernlight carries on as it was.";
inline constexpr std::string_view ELEVATING = "Starting again as administrator. Windows may ask you to allow this.";
inline constexpr std::string_view INSTALLING = "Installing the Quenvo agent. Windows may ask you to allow this.";
inline constexpr std::string_view NOINSTALL = "Installing is not available in this session. Ask your technician.";
inline constexpr std::string_view INSTALL_FAILED =
    "The agent could not be installed. Your technician has been told and can try another way.";
inline constexpr std::string_view INSTALLED =
    "The Quenvo agent is installed. Your technician can now help you in future without a code.";
inline constexpr std::string_view DROPPED =
    "The connection to your IT support dropped. Reconnecting\u2026 Nothing is shared until it is back.";
inline constexpr std::string_view BACK = "Reconnected. Your technician can see your screen again.";
}  // namespace text

}  // namespace fernlight::app
