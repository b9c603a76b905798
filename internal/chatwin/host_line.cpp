#include "internal/chatwin/host_line.h"

#include <deque>
#include <limits>
#include <vector>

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

std::string viewLineJSON(const ViewLine& l) {
  contract::Writer w;
  w.BeginObject()
      .Key("id")
      .Int(l.ID)
      .Key("kind")
      .String(l.Kind)
      .Key("who")
      .String(l.Who)
      .Key("text")
      .String(l.Text)
      .Key("time")
      .String(l.Time)
      .EndObject();
  return w.Take();
}

}  // namespace

std::string viewLines::line(const View& view) {
  // The view's lines, oldest first, each with its JSON: kept from the last view
  // when the line is the same, else encoded now.
  std::unordered_map<std::int64_t, kept> next;
  next.reserve(view.Lines.size());
  std::deque<std::string> odd;  // a repeated id with other content, which no map entry holds
  std::vector<const std::string*> json(view.Lines.size());
  for (std::size_t i = 0; i < view.Lines.size(); ++i) {
    const ViewLine& l = view.Lines[i];
    if (auto it = next.find(l.ID); it != next.end()) {
      if (it->second.line == l) {
        json[i] = &it->second.json;
      } else {
        ++encoded_;
        json[i] = &odd.emplace_back(viewLineJSON(l));
      }
      continue;
    }
    kept k;
    if (auto it = kept_.find(l.ID); it != kept_.end() && it->second.line == l) {
      k = std::move(it->second);
    } else {
      ++encoded_;
      k = kept{l, viewLineJSON(l)};
    }
    json[i] = &next.emplace(l.ID, std::move(k)).first->second.json;
  }
  kept_ = std::move(next);  // the map's elements do not move, so json stays valid

  contract::Writer w;
  w.BeginObject()
      .Key("view")
      .BeginObject()
      .Key("title")
      .String(view.Title)
      .Key("technician")
      .String(view.Technician)
      .Key("initials")
      .String(view.Initials)
      .Key("company")
      .String(view.Company)
      .Key("recording")
      .Bool(view.Recording)
      .Key("intro")
      .String(view.Intro)
      .Key("maxText")
      .Int(view.MaxText)
      .Key("lines")
      .BeginArray();
  constexpr std::size_t kEnd = 4;  // ]}} and the line feed
  std::size_t size = w.Text().size() + kEnd;
  if (size > limit_) return {};
  // The newest lines that fit, with a comma between two.
  std::size_t first = json.size();
  while (first > 0) {
    const std::size_t more = json[first - 1]->size() + (first < json.size() ? 1 : 0);
    if (size + more > limit_) break;
    size += more;
    --first;
  }
  for (std::size_t i = first; i < json.size(); ++i) w.RawJSON(*json[i]);
  w.EndArray().EndObject().EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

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
