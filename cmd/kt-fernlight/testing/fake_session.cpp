#include "cmd/kt-fernlight/testing/fake_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/kt-fernlight/gateway/messages.h"
#include "internal/contract/json.h"

namespace fernlight::app::testing {

namespace {

std::string typeOf(const contract::Value& msg) {
  const contract::Value* t = msg.Find("type");
  return t ? t->Text() : std::string();
}

}  // namespace

fakeMedia::fakeMedia(journal& j, SignalSender send, MediaRequest req, bool race)
    : send(std::move(send)), req(std::move(req)), j_(j) {
  if (race) {
    racer_ = base::Thread("fake media callbacks", [this] {
      // Paced only to keep the journal small; every round is a callback into the driver.
      while (callBack()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
}

fakeMedia::~fakeMedia() {
  gate_.Close();
  racer_.Join();
}

void fakeMedia::Close() {
  if (!closed_.exchange(true)) j_.add("media.Close");
  gate_.Close();
  racer_.Join();
  closeReturned_ = true;
}

void fakeMedia::check(const char* what) const {
  if (closeReturned_) ADD_FAILURE() << "the media called " << what << " after Close returned";
}

bool fakeMedia::callBack() {
  return gate_.Run([this] {
    check("the send function");
    if (send) send(R"({"v":1,"kind":"candidate"})");
    check("Report");
    if (req.Report) req.Report(Activity{"clipboard", "from_device", 1, "", "operator:t"});
    check("ReportFeature");
    if (req.ReportFeature) req.ReportFeature(false, "operator:t", "");
    check("ShowTyping");
    if (req.ShowTyping) req.ShowTyping("operator:t", false);
    check("ShowTyping");
    rounds_.fetch_add(1);
  });
}

void fakeMedia::Control(std::string_view holder, std::string_view until) {
  j_.add("media.Control: " + std::string(holder) + "|" + std::string(until));
}

void fakeMedia::Signal(std::string_view from, std::string_view payload) {
  j_.add("media.Signal: " + std::string(from) + "|" + std::string(payload));
}

void fakeMedia::PersonTyping(bool on) { j_.add(on ? "media.PersonTyping: on" : "media.PersonTyping: off"); }

MediaFactory fakeMediaFactory::factory() {
  return [this](SignalSender send, const MediaRequest& req) -> base::Result<std::shared_ptr<Media>> {
    j.add("media.Start");
    if (fail) return base::Fail(fail);
    auto m = std::make_shared<fakeMedia>(j, std::move(send), req, race);
    std::lock_guard lock(mu);
    made.push_back(m);
    return m;
  };
}

std::shared_ptr<fakeMedia> fakeMediaFactory::last() {
  std::lock_guard lock(mu);
  return made.empty() ? nullptr : made.back();
}

void fakeChatWindow::Add(const Line& line) {
  j_.add("chat.Add: " + line.Who + "|" + line.Text + (line.Mine ? " (mine)" : ""));
  std::lock_guard lock(mu_);
  lines_.push_back(line);
}

std::vector<Line> fakeChatWindow::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

OpenChatFunc fakeChatOpener::opener() {
  return [this](Options o) -> base::Result<std::shared_ptr<Window>> {
    j.add("chat.Open");
    if (fail) return base::Fail(fail);
    if (onOpen) onOpen(o);
    auto w = std::make_shared<fakeChatWindow>(j, std::move(o));
    std::lock_guard lock(mu);
    window = w;
    return w;
  };
}

std::shared_ptr<fakeChatWindow> fakeChatOpener::last() {
  std::lock_guard lock(mu);
  return window;
}

base::Error scriptedConn::Send(const base::Context& ctx, const contract::Value& msg) {
  if (base::Error err = ctx.Err()) {
    j_.add("conn" + std::to_string(n_) + ".SendFailed: " + encodeMessage(msg));
    return err;
  }
  j_.add("conn" + std::to_string(n_) + ".Send: " + encodeMessage(msg));
  if (onSend) onSend(*this, msg);
  return {};
}

base::Result<serverMsg> scriptedConn::Recv(const base::Context& ctx) {
  auto r = in_.Recv(ctx);
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(base::NewError("scripted connection closed"));
  return std::move(**r);
}

void scriptedConn::Close(std::string_view reason) {
  j_.add("conn" + std::to_string(n_) + ".Close: " + std::string(reason));
}

void scriptedConn::push(std::string_view json) {
  auto m = readGatewayMessage(json);
  if (m) {
    in_.TrySend(std::move(*m));
  } else {
    in_.TrySend(base::Fail(m.error()));
  }
}

void scriptedConn::fail(base::Error err) { in_.TrySend(base::Fail(std::move(err))); }

std::string brandEnvelope(std::string_view session, std::string_view displayName) {
  contract::Value contact = contract::Value::Object({{"email", ""}, {"phone", ""}, {"hours", ""}, {"urgent", ""}});
  contract::Value assets = contract::Value::Object({{"light", nullptr}, {"dark", nullptr}, {"icon", nullptr}});
  contract::Value projection = contract::Value::Object({
      {"version", 1},
      {"sessionId", session},
      {"providerId", "00000000-0000-4000-8000-000000000002"},
      {"revision", "1"},
      {"displayName", displayName},
      {"contact", contact},
      {"assets", assets},
  });
  return encodeMessage(contract::Value::Object({{"type", "support_provider_brand"},
                                                {"projection", projection},
                                                {"providerConnection", "0123456789abcdef0123456789abcdef"}}));
}

std::string readyMessage(std::string_view session, std::string_view extra, std::string_view company) {
  return R"({"type":"ready","sessionId":")" + std::string(session) + R"(","company":")" + std::string(company) +
         R"(","technician":"Ada","input":true,"clipboard":true,"fileTransfer":true,"chat":true,"audio":true)" +
         std::string(extra) + "}";
}

void gatewayScript::operator()(scriptedConn& c, const contract::Value& msg) const {
  std::string type = typeOf(msg);
  if (!endedOn.empty() && type == endedOn) {
    c.push(R"({"type":"ended","reason":"scripted"})");
    return;
  }
  if (type == "hello" && answerHello) {
    c.push(brandEnvelope(session));
  } else if (type == "provider_brand_ready" && answerBrandReady) {
    c.push(readyMessage(session, readyExtra, company));
    for (const auto& m : afterReady) c.push(m);
  } else if (type == "consent") {
    const contract::Value* granted = msg.Find("granted");
    if (granted && granted->Bool() && !answerConsent.empty()) {
      c.push(answerConsent);
    } else if (granted && granted->Bool()) {
      c.push(R"({"type":"active"})");
      for (const auto& m : afterActive) c.push(m);
    }
  }
}

base::Error tapConn::Send(const base::Context& ctx, const contract::Value& msg) {
  if (beforeSend) beforeSend(*this, typeOf(msg));
  return real_->Send(ctx, msg);
}

void tapConn::Close(std::string_view reason) {
  j_.add("tap" + std::to_string(n_) + ".Close: " + std::string(reason));
  real_->Close(reason);
}

base::Error tapConn::script(const contract::Value& msg) { return real_->Send(base::Context(), msg); }

contract::Value serverSends(std::string_view json) {
  return contract::Value::Object({{"type", "devserver_send"}, {"raw", json}});
}

}  // namespace fernlight::app::testing
