#include "cmd/kt-fernlight/gateway/messages.h"

#include "internal/contract/record.h"

namespace fernlight::app {

using contract::Member;
using contract::Value;

bool providerNoncePattern::Match(std::string_view s) const {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::int64_t serverMsg::ReconnectWindow() const {
  return ReconnectSeconds >= 10 && ReconnectSeconds <= 600 ? ReconnectSeconds : 120;
}

base::Result<serverMsg> decodeServerMsg(std::string_view frame) {
  serverMsg m;
  auto ok = contract::ReadRecord(frame, contract::Fields()
                                            .Raw("projection", &m.Projection)
                                            .Text("providerConnection", &m.ProviderConnection)
                                            .Text("type", &m.Type)
                                            .Text("sessionId", &m.SessionID)
                                            .Text("technician", &m.Technician)
                                            .Text("company", &m.Company)
                                            .Text("expiresAt", &m.ExpiresAt)
                                            .Bool("input", &m.Input)
                                            .Bool("allowInstall", &m.AllowInstall)
                                            .Text("state", &m.State)
                                            .Bool("resumed", &m.Resumed)
                                            .Text("from", &m.From)
                                            .Text("payload", &m.Payload)
                                            .OptionalText("inputHolder", &m.InputHolder)
                                            .OptionalText("inputUntil", &m.InputUntil)
                                            .Text("reason", &m.Reason)
                                            .Text("token", &m.Token)
                                            .Int("reconnectSeconds", &m.ReconnectSeconds)
                                            .Text("siteKey", &m.SiteKey)
                                            .Text("about", &m.About)
                                            .Text("code", &m.Code)
                                            .Bool("clipboard", &m.Clipboard)
                                            .Bool("fileTransfer", &m.FileTransfer)
                                            .Bool("chat", &m.Chat)
                                            .Bool("recording", &m.Recording)
                                            .OptionalBool("fileUpload", &m.FileUpload)
                                            .OptionalBool("fileDownload", &m.FileDownload)
                                            .Int("maxFileBytes", &m.MaxFileBytes)
                                            .Bool("audio", &m.Audio)
                                            .Int("chatId", &m.ChatID)
                                            .Text("name", &m.Name)
                                            .Text("text", &m.Text)
                                            .Text("at", &m.At));
  if (!ok) return base::Fail(ok.error());
  return m;
}

const base::Error errOrdinaryTooLarge = base::NewError("ordinary gateway message exceeds 64 KiB");
const base::Error errInvalidBrandEnvelope = base::NewError("invalid support provider envelope");

base::Result<serverMsg> readGatewayMessage(std::string_view frame) {
  auto m = decodeServerMsg(frame);
  if (!m) return base::Fail(base::Wrap("unreadable message from the gateway", m.error()));
  if (m->Type != kTypeProviderBrand) {
    if (frame.size() > kMaxOrdinaryMessage) return base::Fail(errOrdinaryTooLarge);
    return m;
  }
  // The brand envelope is read strictly as well: exactly its three members.
  auto tree = contract::ParseStrictJSON(frame);
  if (!tree) return base::Fail(tree.error());
  const Value* type = tree->Find("type");
  const Value* projection = tree->Find("projection");
  const Value* connection = tree->Find("providerConnection");
  if (!tree->IsObject() || tree->Members().size() != 3 || !type || !type->IsString() ||
      type->Text() != kTypeProviderBrand || !projection || projection->IsNull() || !connection ||
      !connection->IsString() || connection->Text() != m->ProviderConnection ||
      !providerNonce.Match(m->ProviderConnection)) {
    return base::Fail(errInvalidBrandEnvelope);
  }
  return m;
}

std::string encodeMessage(const Value& msg) { return contract::Write(msg, {.escape_html = true, .sorted_keys = true}); }

Value helloMsg(std::string_view computerName, std::string_view programVersion) {
  return Value::Object({
      {"type", "hello"},
      {"computerName", computerName},
      {"programVersion", programVersion},
      {"features", Value::Array({"session_data", "session_privacy_audio", "session_recording", "provider-branding-v1",
                                 "session_resume"})},
  });
}

Value providerBrandReadyMsg(std::string_view providerConnection, std::string_view sessionID,
                            std::string_view providerID, std::string_view revision) {
  return Value::Object({
      {"type", "provider_brand_ready"},
      {"providerConnection", providerConnection},
      {"sessionId", sessionID},
      {"providerId", providerID},
      {"revision", revision},
  });
}

Value consentGrantedMsg(std::int64_t loggedInSessionID, std::string_view userSID) {
  return Value::Object({
      {"type", "consent"},
      {"granted", true},
      {"loggedInSessionId", loggedInSessionID},
      {"userSid", userSID},
  });
}

Value consentRefusedMsg() { return Value::Object({{"type", "consent"}, {"granted", false}}); }

Value endMsg(std::string_view why) { return Value::Object({{"type", "end"}, {"why", why}}); }

Value elevateMsg() { return Value::Object({{"type", "elevate"}}); }

Value installMsg() { return Value::Object({{"type", "install"}}); }

Value chatMsg(std::string_view text) { return Value::Object({{"type", "chat"}, {"text", text}}); }

Value chatSeenMsg(std::int64_t chatID) { return Value::Object({{"type", "chat_seen"}, {"chatId", chatID}}); }

Value activityMsg(std::string_view kind, std::string_view direction, std::int64_t bytes, std::string_view by,
                  std::string_view name) {
  Value activity = Value::Object({
      {"kind", kind},
      {"direction", direction},
      {"bytes", bytes},
      {"by", by},
  });
  if (kind == "file" && !name.empty()) activity.Add("name", name);
  return Value::Object({{"type", "activity"}, {"activity", std::move(activity)}});
}

Value featureMsg(bool on, std::string_view by, std::string_view reason) {
  Value msg = Value::Object({{"type", "feature"}, {"feature", "audio"}, {"on", on}});
  if (!by.empty()) msg.Add("by", by);
  if (!reason.empty()) msg.Add("reason", reason);
  return msg;
}

Value signalMsg(std::string_view payload) { return Value::Object({{"type", "signal"}, {"payload", payload}}); }

Value byeSignalMsg() { return signalMsg(kByePayload); }

}  // namespace fernlight::app
