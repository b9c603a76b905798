// The gateway's messages: the one record every received message is read into,
// the checks a received frame passes before the driver sees it, and the
// messages the program sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/contract/json.h"

namespace fernlight::app {

// The largest frame the link reads: the largest projection (131072 bytes) and
// the brand envelope's fixed bytes in compact form (103).
inline constexpr std::size_t kMaxGatewayMessage = 131175;
// The largest message other than the brand envelope.
inline constexpr std::size_t kMaxOrdinaryMessage = 65536;

inline constexpr std::string_view kTypeProviderBrand = "support_provider_brand";

// "^[0-9a-f]{32}$": the provider connection of a brand envelope.
struct providerNoncePattern {
  std::string_view Pattern() const { return "^[0-9a-f]{32}$"; }
  bool Match(std::string_view s) const;
};
inline constexpr providerNoncePattern providerNonce{};

// Every received message, whatever its type. Absent keys and nulls leave a
// field empty; the four optional fields tell absent (and null) apart.
struct serverMsg {
  std::string Projection;          // raw JSON bytes of "projection"
  std::string ProviderConnection;  // "providerConnection"
  std::string Type;
  std::string SessionID;  // "sessionId"
  std::string Technician;
  std::string Company;
  std::string ExpiresAt;
  bool Input = false;
  bool AllowInstall = false;
  std::string State;
  bool Resumed = false;
  std::string From;
  std::string Payload;
  std::optional<std::string> InputHolder;
  std::optional<std::string> InputUntil;
  std::string Reason;
  std::string Token;
  std::int64_t ReconnectSeconds = 0;
  std::string SiteKey;
  std::string About;
  std::string Code;
  bool Clipboard = false;
  bool FileTransfer = false;
  bool Chat = false;
  bool Recording = false;
  std::optional<bool> FileUpload;
  std::optional<bool> FileDownload;
  std::int64_t MaxFileBytes = 0;
  bool Audio = false;
  std::int64_t ChatID = 0;  // "chatId"
  std::string Name;
  std::string Text;
  std::string At;

  // Uploads to this computer: only an explicit false forbids them.
  bool UploadAllowed() const { return FileUpload.value_or(true); }
  bool DownloadAllowed() const { return FileDownload.value_or(true); }
  // Nobody holds the input lease when the holder is absent, null or empty.
  std::string Holder() const { return InputHolder.value_or(""); }
  std::string Until() const { return InputUntil.value_or(""); }
  // The reconnection window in seconds: 10 to 600 as sent, anything else 120.
  std::int64_t ReconnectWindow() const;
};

// The lenient decoding of one frame: unknown keys ignored, keys matched exactly
// or else regardless of letter case, the later of a repeated key counting, a
// value of the wrong JSON type making the whole message unreadable.
base::Result<serverMsg> decodeServerMsg(std::string_view frame);

extern const base::Error errOrdinaryTooLarge;      // "ordinary gateway message exceeds 64 KiB"
extern const base::Error errInvalidBrandEnvelope;  // "invalid support provider envelope"

// What a receive does with a whole frame once it has been read (the read itself
// limits it to kMaxGatewayMessage): the lenient decoding ("unreadable message
// from the gateway: %w"), the size of an ordinary message, and for the brand
// envelope the strict reading (its Error unchanged) and shape.
base::Result<serverMsg> readGatewayMessage(std::string_view frame);

// The text of every message the program sends: compact, keys in ascending
// order, <, > and & inside text as \u escapes.
std::string encodeMessage(const contract::Value& msg);

// The payload of the bye signal: a version 1 envelope of kind bye.
inline constexpr std::string_view kByePayload = R"({"v":1,"kind":"bye"})";

// Why the program ends a session.
inline constexpr std::string_view kEndPressed = "end_pressed";
inline constexpr std::string_view kProgramClosed = "program_closed";

// The messages the program sends, each an object keyed by "type".
contract::Value helloMsg(std::string_view computerName, std::string_view programVersion);
contract::Value providerBrandReadyMsg(std::string_view providerConnection, std::string_view sessionID,
                                      std::string_view providerID, std::string_view revision);
contract::Value consentGrantedMsg(std::int64_t loggedInSessionID, std::string_view userSID);
contract::Value consentRefusedMsg();
contract::Value endMsg(std::string_view why);
contract::Value elevateMsg();
contract::Value installMsg();
contract::Value chatMsg(std::string_view text);
contract::Value chatSeenMsg(std::int64_t chatID);
// One clipboard or file transfer; name goes only with kind "file" and when not empty.
contract::Value activityMsg(std::string_view kind, std::string_view direction, std::int64_t bytes, std::string_view by,
                            std::string_view name);
// The computer's sound switched on or off; by and reason only when not empty.
contract::Value featureMsg(bool on, std::string_view by, std::string_view reason);
contract::Value signalMsg(std::string_view payload);
contract::Value byeSignalMsg();

}  // namespace fernlight::app
