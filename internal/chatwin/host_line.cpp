#include "internal/chatwin/host_line.h"

#include <limits>

#include "internal/contract/json.h"
#include "internal/contract/record.h"

namespace fernlight::chatwin {

namespace {

const base::Error errNotObject = base::NewError("not a JSON object");

base::Result<contract::Value> readObject(std::string_view line) {
  auto v = contract::ParseJSON(line);
  if (!v) return base::Fail(v.error());
  if (!v->IsObject()) return base::Fail(errNotObject);
  return v;
}

}  // namespace

base::Result<chatwin::View> ViewFromJSON(const contract::Value& v, std::string_view input) {
  if (!v.IsObject()) return base::Fail(base::NewError("view: not an object"));
  View view;
  std::int64_t maxText = view.MaxText;
  std::vector<contract::Value> lines;
  auto read = contract::ReadRecord(v, input,
                                   contract::Fields()
                                       .Text("title", &view.Title)
                                       .Text("technician", &view.Technician)
                                       .Text("initials", &view.Initials)
                                       .Text("company", &view.Company)
                                       .Bool("recording", &view.Recording)
                                       .Text("intro", &view.Intro)
                                       .Int("maxText", &maxText)
                                       .Array("lines", &lines));
  if (!read) return base::Fail(read.error());
  if (maxText < std::numeric_limits<int>::min() || maxText > std::numeric_limits<int>::max()) {
    return base::Fail(base::NewError("view: maxText out of range"));
  }
  view.MaxText = int(maxText);
  for (const contract::Value& l : lines) {
    ViewLine line;
    auto r = contract::ReadRecord(l, input,
                                  contract::Fields()
                                      .Int("id", &line.ID)
                                      .Text("kind", &line.Kind)
                                      .Text("who", &line.Who)
                                      .Text("text", &line.Text)
                                      .Text("time", &line.Time));
    if (!r) return base::Fail(r.error());
    view.Lines.push_back(std::move(line));
  }
  return view;
}

std::string EncodeHostIn(const HostIn& in) {
  contract::Writer w;
  w.BeginObject();
  if (in.View) w.Key("view").Write(ViewJSON(*in.View));
  if (in.Show) w.Key("show").Bool(true);
  if (in.Attention) w.Key("attention").Bool(true);
  if (in.Sent) w.Key("sent").BeginObject().Key("id").Int(in.Sent->ID).Key("ok").Bool(in.Sent->OK).EndObject();
  if (in.Typing) w.Key("typing").Bool(*in.Typing);
  if (in.Close) w.Key("close").Bool(true);
  w.EndObject();
  return w.Take();
}

std::string EncodeHostOut(const HostOut& out) {
  contract::Writer w;
  w.BeginObject();
  if (!out.Event.empty()) w.Key("event").String(out.Event);
  if (!out.Reason.empty()) w.Key("reason").String(out.Reason);
  if (out.Send) w.Key("send").BeginObject().Key("id").Int(out.Send->ID).Key("text").String(out.Send->Text).EndObject();
  if (out.Typing) w.Key("typing").Bool(*out.Typing);
  w.EndObject();
  return w.Take();
}

base::Result<HostIn> DecodeHostIn(std::string_view line) {
  auto v = readObject(line);
  if (!v) return base::Fail(v.error());
  HostIn in;
  contract::Value view, sent;
  std::optional<bool> show, attention, close;
  auto read = contract::ReadRecord(*v, line,
                                   contract::Fields()
                                       .Any("view", &view)
                                       .OptionalBool("show", &show)
                                       .OptionalBool("attention", &attention)
                                       .Any("sent", &sent)
                                       .OptionalBool("typing", &in.Typing)
                                       .OptionalBool("close", &close));
  if (!read) return base::Fail(read.error());
  if (!view.IsNull()) {
    auto decoded = ViewFromJSON(view, line);
    if (!decoded) return base::Fail(decoded.error());
    in.View = std::move(*decoded);
  }
  if (!sent.IsNull()) {
    HostSent s;
    auto r = contract::ReadRecord(sent, line, contract::Fields().Int("id", &s.ID).Bool("ok", &s.OK));
    if (!r) return base::Fail(r.error());
    in.Sent = s;
  }
  in.Show = show.value_or(false);
  in.Attention = attention.value_or(false);
  in.Close = close.value_or(false);
  return in;
}

base::Result<HostOut> DecodeHostOut(std::string_view line) {
  auto v = readObject(line);
  if (!v) return base::Fail(v.error());
  HostOut out;
  contract::Value send;
  auto read = contract::ReadRecord(*v, line,
                                   contract::Fields()
                                       .Text("event", &out.Event)
                                       .Text("reason", &out.Reason)
                                       .Any("send", &send)
                                       .OptionalBool("typing", &out.Typing));
  if (!read) return base::Fail(read.error());
  if (!send.IsNull()) {
    HostSend s;
    auto r = contract::ReadRecord(send, line, contract::Fields().Int("id", &s.ID).Text("text", &s.Text));
    if (!r) return base::Fail(r.error());
    out.Send = std::move(s);
  }
  return out;
}

}  // namespace fernlight::chatwin
