// The screen media hub end to end: the session driver runs a whole session
// against the development server with the real hub (WebRTC peers, the Streamer,
// the capture loop) over a synthetic screen, and Chromium opens the server's
// viewer page as the technician (viewer_page_drive.mjs). The page must show the
// screen's pattern from JPEG frames and from the H.264 track, and its pointer,
// buttons, wheel and keyboard must arrive at the injector in desktop pixels under
// the lease the server gives the page.
//
// Runs inside a network namespace of its own with one interface besides loopback
// (viewer_page_test.sh): the hub offers no loopback candidates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cmd/kt-fernlight/gateway/gateway_link.h"
#include "cmd/kt-fernlight/gateway/join.h"
#include "cmd/kt-fernlight/media/hub.h"
#include "cmd/kt-fernlight/net/https_client.h"
#include "cmd/kt-fernlight/session/program.h"
#include "cmd/kt-fernlight/testing/devserver_suite.h"
#include "cmd/kt-fernlight/testing/fake_session.h"
#include "cmd/kt-fernlight/testing/fake_ui.h"
#include "internal/base/thread.h"
#include "internal/screen/stream/fake_capture.h"
#include "internal/screen/pixels/jpeg.h"
#include "tools/webrtc-e2e/h264_source.h"

extern char** environ;

namespace fernlight::app {

// This folder in the sources, and where the page's screenshots go (made by the build).
extern const char kE2eDir[];
extern const char kViewerShots[];

namespace {

using namespace std::chrono_literals;

// A bound against a hang only, for the page's whole run and each wait on it: on a
// loaded machine Chromium's start, a connection and a reconnection take many
// seconds each (the page's own steps are bounded one by one in the drive script).
constexpr std::chrono::seconds kLimit{200};
// What the drive prints once the page has the acknowledgement of its first input.
constexpr std::string_view kFirstRoundAcknowledged = "the first round of input is acknowledged";

// The synthetic screen of one monitor: four coloured quarters and a black
// marker that moves along the band between them, so every picture differs from
// the one before.
struct colour {
  std::uint8_t r, g, b;
};
constexpr colour kQuarters[] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {240, 240, 240}};

void paint(std::vector<std::uint8_t>& px, int w, int h, int n) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const colour& c = kQuarters[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
    }
  }
  const int mx = (n * 8) % (w - 32);
  for (int y = h / 2 - 16; y < h / 2 + 16; ++y) {
    for (int x = mx; x < mx + 32; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = 0;
    }
  }
}

// The test H.264 encoder over the screen's own pixels.
class x264Encoder final : public screen::Encoder {
 public:
  explicit x264Encoder(std::unique_ptr<e2e::H264Source> s) : s_(std::move(s)) {}
  void Close() override {}
  std::string Codec() const override { return "h264"; }
  base::Result<screen::EncodeOutput> Encode(const screen::Frame& f, bool key) override {
    if (key) s_->RequestKeyframe();
    auto au = s_->Encode(f.BGRA, f.Stride);
    if (!au) return base::Fail(au.error());
    return screen::EncodeOutput{std::move(au->bytes), au->keyframe};
  }

 private:
  std::unique_ptr<e2e::H264Source> s_;
};

// Writes "inject: key CODE CHAR down|up", "inject: mouse_move X,Y", "inject:
// mouse_button X,Y BUTTON down|up CLICKS" and "inject: wheel X,Y DX,DY".
class recordingInjector final : public input::Injector {
 public:
  explicit recordingInjector(testing::journal& j) : j_(j) {}
  base::Error Inject(const input::Event& e) override {
    const char* down = e.Down ? "down" : "up";
    if (e.Kind == "key") {
      j_.add(fmt::format("inject: key {} {} {}", e.Code, e.Char, down));
    } else if (e.Kind == "mouse_button") {
      j_.add(fmt::format("inject: mouse_button {},{} {} {} {}", e.X, e.Y, e.Button, down, e.Clicks));
    } else if (e.Kind == "wheel") {
      j_.add(fmt::format("inject: wheel {},{} {},{}", e.X, e.Y, e.DX, e.DY));
    } else {
      j_.add(fmt::format("inject: {} {},{}", e.Kind, e.X, e.Y));
    }
    return {};
  }

 private:
  testing::journal& j_;
};

// Monitors side by side showing the synthetic screen at about 30 pictures a
// second. Encoders as a platform without H.264 has them (JPEG of quality 60), or
// the test H.264 encoder with JPEG where it refuses the picture size, as the
// Windows platform falls back.
class labPlatform final : public mediaPlatform {
 public:
  labPlatform(bool h264, std::vector<screen::Monitor> monitors, testing::journal& j)
      : h264_(h264), monitors_(std::move(monitors)), j_(j) {}

  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int width, int height, int fps) override {
    if (h264_) {
      e2e::H264SourceOptions o;
      o.width = width;
      o.height = height;
      o.fps = fps;
      o.bitrate_kbps = 1500;
      o.keyframe_interval = 100000;  // key frames only when the hub asks for them
      if (auto s = e2e::H264Source::Create(o)) return std::unique_ptr<screen::Encoder>(new x264Encoder(std::move(*s)));
    }
    return std::unique_ptr<screen::Encoder>(screen::NewJPEGEncoder(60));
  }
  std::shared_ptr<input::Injector> NewInjector() override { return std::make_shared<recordingInjector>(j_); }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override {
    auto src = std::make_unique<screen::FakeSource>();
    src->monitors = [this] { return monitors_; };
    src->open = [this](int index) -> base::Result<std::unique_ptr<screen::Duplicator>> {
      const int w = monitors_.at(static_cast<std::size_t>(index)).Width;
      const int h = monitors_.at(static_cast<std::size_t>(index)).Height;
      auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
      auto n = std::make_shared<int>(0);
      return std::unique_ptr<screen::Duplicator>(new screen::FakeDuplicator(
          "lab",
          [px, n, w, h, index](base::Duration timeout) -> base::Result<std::optional<screen::Frame>> {
            std::this_thread::sleep_for(std::min<base::Duration>(timeout, 33ms));
            paint(*px, w, h, ++*n);
            screen::Frame f;
            f.Monitor = index;
            f.Width = w;
            f.Height = h;
            f.Stride = w * 4;
            f.BGRA = *px;
            f.Full = true;
            return f;
          },
          &closes_));
    };
    return std::unique_ptr<screen::Source>(std::move(src));
  }

 private:
  const bool h264_;
  const std::vector<screen::Monitor> monitors_;
  testing::journal& j_;
  int closes_ = 0;
};

// Runs a program to its end with its output in a file; false when it did not end
// within limit (it is then killed).
bool runProcess(const std::vector<std::string>& args, const std::string& out, int* status, std::chrono::seconds limit) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One session: the driver's mode, whether the platform has the H.264 encoder,
// the monitors, and the one the page shows in the end.
struct viewerCase {
  std::string name;
  bool h264 = false;
  std::vector<screen::Monitor> monitors;
  int shown = 0;
  bool reconnect = false;  // the gateway link drops once the first key has arrived
  int goodbyes = 0;        // connections of the page that the program ends
};

// Where the page points in each round of input, in pixels of the picture, and
// the key it presses.
struct inputRound {
  int x, y;
  std::string key, ch;
};
const inputRound kRounds[] = {{500, 100, "KeyA", "a"}, {100, 300, "KeyB", "b"}};

screen::Monitor monitor(int index, int left, int width) {
  return {.Index = index,
          .Name = "LAB" + std::to_string(index + 1),
          .Left = left,
          .Width = width,
          .Height = 360,
          .Primary = index == 0};
}

class ViewerPage : public testing::devServerSuite {
 protected:
  // One session with the page as its viewer: the driver's verdict, then what
  // reached the injector.
  void session(const viewerCase& c) {
    const std::string server = "https://localhost:" + std::to_string(server_->Port());
    const std::string shots = kViewerShots;
    std::filesystem::create_directories(shots);
    auto logs = std::make_shared<base::MemoryLogWriter>();
    auto plat = std::make_shared<labPlatform>(c.h264, c.monitors, j_);

    Actions actions;
    std::mutex mu;
    std::string sessionID;
    auto ui = std::make_shared<testing::scriptedUI>(j_);
    ui->onConnected = [&](const Actions& a) {
      std::lock_guard lock(mu);
      actions = a;
    };
    Program p;
    p.UI = ui;
    p.Log = base::Logger::Text(logs);
    p.Server = server;
    p.Code = "123456";
    p.ComputerName = "LAB-PC";
    p.Version = "0.2.0";
    p.WhoAmI = []() -> base::Result<Identity> { return Identity{2, "S-1-5-21-1000"}; };
    p.Media = [&](SignalSender send, const MediaRequest& req) -> base::Result<std::shared_ptr<Media>> {
      mediaOptions o;
      o.log = p.Log;
      o.input = req.Input;
      auto m = newScreenMedia(plat, std::move(send), std::move(o));
      if (!m) return base::Fail(m.error());
      j_.add("media.Start");
      return std::shared_ptr<Media>(*m);
    };
    p.Join = [&](const base::Context& ctx, std::string_view code) -> base::Result<joinResult> {
      httpsClient client(*tls_, {});
      auto r = joinSession(ctx, client, server, code, "LAB-PC", "0.2.0");
      if (r) {
        std::lock_guard lock(mu);
        sessionID = r->SessionID;
      }
      return r;
    };
    p.ReconnectDelay = [](int) { return base::Duration::zero(); };
    std::shared_ptr<testing::tapConn> first;
    p.Dial = [&](const base::Context& ctx, std::string_view url,
                 std::string_view token) -> base::Result<std::shared_ptr<conn>> {
      auto real = dialGateway(ctx, url, token, *tls_, {});
      if (!real) return real;
      auto tap = std::make_shared<testing::tapConn>(j_, 1, *real);
      std::lock_guard lock(mu);
      if (!first) first = tap;
      return std::shared_ptr<conn>(tap);
    };

    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::atomic<int> exit{-1};
    base::Thread run("program", [&, ctx = ctx] { exit = p.Run(ctx); });
    // A failed assertion still ends the session before the thread is joined.
    struct stopper {
      base::CancelFunc stop;
      ~stopper() { stop(); }
    } stopOnReturn{cancel};
    ASSERT_TRUE(j_.waitFor("media.Start", 1, kLimit)) << "the session did not start";
    ASSERT_TRUE(j_.waitFor("ui.ShowConnected", 1, kLimit));

    // Probes and the pointer's target in the shown picture's pixels.
    const screen::Monitor& shown = c.monitors.at(static_cast<std::size_t>(c.shown));
    std::string probes;
    for (int i = 0; i < 4; ++i) {
      const colour& q = kQuarters[i];
      probes += probes.empty() ? "[" : ",";
      probes += fmt::format("[{},{},[{},{},{}]]", (i % 2) * shown.Width / 2 + 80, (i / 2) * shown.Height / 2 + 60, q.r,
                            q.g, q.b);
    }
    probes += "]";
    std::string id;
    {
      std::lock_guard lock(mu);
      id = sessionID;
    }
    int status = 0;
    const std::string out = shots + "/" + c.name + "-drive.log";
    base::Thread dropper;
    std::atomic<bool> driveEnded{false};
    if (c.reconnect) {
      // The drop waits for the page to have the first round's acknowledgement, not
      // only for the key to be injected: an acknowledgement still on its way when
      // the link drops is lost with the old connection, as it should be. A page
      // that failed early ends the wait, or the test would outlast its time-out
      // and say nothing of why.
      dropper = base::Thread("dropper", [&] {
        for (auto end = std::chrono::steady_clock::now() + kLimit;
             j_.count("inject: key KeyA a up") == 0 || readFile(out).find(kFirstRoundAcknowledged) == std::string::npos;) {
          if (driveEnded || std::chrono::steady_clock::now() > end) return;
          std::this_thread::sleep_for(50ms);
        }
        std::lock_guard lock(mu);
        (void)first->script(contract::Value::Object({{"type", "devserver_drop"}}));
      });
    }
    const bool ended = runProcess({"node", std::string(kE2eDir) + "/viewer_page_drive.mjs", "--port",
                                   std::to_string(server_->Port()), "--session", id, "--mode", c.name, "--shots", shots,
                                   "--point", fmt::format("{},{}", kRounds[0].x, kRounds[0].y), "--again",
                                   fmt::format("{},{}", kRounds[1].x, kRounds[1].y), "--probes", probes},
                                  out, &status, kLimit);
    driveEnded = true;
    dropper.Join();
    const bool drove = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The page left at the end: its connection is gone before the session ends.
    auto logged = [&] {
      std::string out;
      for (const auto& r : logs->Records()) out += r;
      return out;
    };
    auto closed = [&] {
      std::size_t n = 0;
      const std::string log = logged();
      for (auto at = log.find("viewer connection closed"); at != std::string::npos;
           at = log.find("viewer connection closed", at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t wantClosed = static_cast<std::size_t>(c.goodbyes) + 1;
    for (auto end = std::chrono::steady_clock::now() + kLimit;
         drove && closed() < wantClosed && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
    }
    const bool left = closed() == wantClosed;
    EXPECT_EQ(j_.count("media.Start"), c.reconnect ? 2u : 1u);

    {
      std::lock_guard lock(mu);
      if (actions.End) actions.End();
    }
    run.Join();
    EXPECT_EQ(exit.load(), 0);
    const std::string log = logged();
    std::ofstream(shots + "/" + c.name + "-program.log") << log;
    EXPECT_EQ(log.find("cannot build a viewer connection"), std::string::npos) << log;
    EXPECT_TRUE(left) << "the page's connection outlived the page";

    const std::string drive = readFile(out);
    EXPECT_TRUE(drove) << drive;
    // The pointer, the buttons, the wheel and the keys reached the injector, in
    // desktop pixels.
    const auto moves = j_.with("inject: mouse_move ");
    const auto buttons = j_.with("inject: mouse_button ");
    const auto wheels = j_.with("inject: wheel ");
    std::vector<std::string> keys;
    const std::size_t rounds = c.reconnect ? 2 : 1;
    ASSERT_EQ(buttons.size(), 2 * rounds) << drive;
    ASSERT_EQ(wheels.size(), rounds) << drive;
    for (std::size_t i = 0; i < rounds; ++i) {
      int x = 0, y = 0;
      ASSERT_EQ(std::sscanf(buttons[2 * i].c_str(), "inject: mouse_button %d,%d", &x, &y), 2) << buttons[2 * i];
      EXPECT_NEAR(x, shown.Left + kRounds[i].x, 1);
      EXPECT_NEAR(y, shown.Top + kRounds[i].y, 1);
      const std::string at = fmt::format("{},{}", x, y);
      EXPECT_NE(std::find(moves.begin(), moves.end(), "inject: mouse_move " + at), moves.end()) << at;
      EXPECT_EQ(buttons[2 * i], "inject: mouse_button " + at + " 2 down 1");
      EXPECT_EQ(buttons[2 * i + 1], "inject: mouse_button " + at + " 2 up 1");
      EXPECT_EQ(wheels[i], "inject: wheel " + at + " 0,100");
      keys.push_back("inject: key " + kRounds[i].key + " " + kRounds[i].ch + " down");
      keys.push_back("inject: key " + kRounds[i].key + " " + kRounds[i].ch + " up");
    }
    EXPECT_EQ(j_.with("inject: key "), keys);
    // The JPEG page points at 10,10 before it holds the lease: refused, never injected.
    EXPECT_EQ(j_.count("inject: mouse_move 10,10"), 0u);
  }

  testing::journal j_;
};

// A platform without H.264: JPEG frames on the data channel. The page asks for
// the input lease only after its first move was refused for want of one.
TEST_F(ViewerPage, JPEGFramesShowThePatternAndInputArrives) {
  session({.name = "jpeg", .monitors = {monitor(0, 0, 640)}});
}

TEST_F(ViewerPage, H264PicturesDecodeAndInputArrives) {
  session({.name = "h264", .h264 = true, .monitors = {monitor(0, 0, 640)}});
}

// The program's gateway link drops and comes back: the new media's goodbye makes
// the page offer again, and pictures and input work on the new connection.
TEST_F(ViewerPage, AfterAReconnectionThePageOffersAgain) {
  session({.name = "reconnect", .h264 = true, .monitors = {monitor(0, 0, 640)}, .reconnect = true, .goodbyes = 1});
}

// The first monitor's odd width makes the H.264 encoder refuse it, so the page
// starts on JPEG; on the second monitor the stream turns to H.264, the hub says
// goodbye to the page's connection and the page offers again. Back on the first
// monitor, JPEG frames come on that same connection.
TEST_F(ViewerPage, TheCodecChangesWithTheMonitorAndThePageReconnects) {
  session({.name = "switch",
           .h264 = true,
           .monitors = {monitor(0, 0, 641), monitor(1, 641, 640)},
           .shown = 1,
           .goodbyes = 1});
}

}  // namespace
}  // namespace fernlight::app
