#include "internal/screen/stream/capture_status.h"

namespace fernlight::screen {

void WriteMonitor(contract::Writer& w, const Monitor& m) {
  w.BeginObject();
  w.Key("index").Int(m.Index);
  w.Key("name").String(m.Name);
  w.Key("left").Int(m.Left);
  w.Key("top").Int(m.Top);
  w.Key("width").Int(m.Width);
  w.Key("height").Int(m.Height);
  w.Key("rotation").Int(m.Rotation);
  w.Key("scale").Double(m.Scale);
  w.Key("primary").Bool(m.Primary);
  w.EndObject();
}

std::string MonitorJSON(const Monitor& m) {
  contract::Writer w;
  WriteMonitor(w, m);
  return w.Take();
}

void WriteStatusMembers(contract::Writer& w, const Status& s) {
  w.Key("state").String(s.State);
  if (!s.Reason.empty()) w.Key("reason").String(s.Reason);
  w.Key("monitors").BeginArray();
  for (const Monitor& m : s.Monitors) WriteMonitor(w, m);
  w.EndArray();
  w.Key("active").Int(s.Active);
  w.Key("fps").Double(s.FPS);
  if (!s.Source.empty()) w.Key("source").String(s.Source);
  if (!s.Desktop.empty()) w.Key("desktop").String(s.Desktop);
  if (s.View) {
    w.Key("view");
    WriteView(w, *s.View);
  }
  if (s.AllScreens) w.Key("allScreens").Bool(true);
  if (s.FollowPointer) w.Key("followPointer").Bool(true);
}

std::string StatusJSON(const Status& s) {
  contract::Writer w;
  w.BeginObject();
  WriteStatusMembers(w, s);
  w.EndObject();
  return w.Take();
}

}  // namespace fernlight::screen
