// The Windows start-up wired as the program wires it (trust, the join client,
// the gateway dialler, whoAmI, the console interrupt), with a scripted window,
// against the development server that the test script started.
#include <gtest/gtest.h>

#include "cmd/kt-fernlight/testing/fake_devserver.h"
#include "cmd/kt-fernlight/testing/fake_ui.h"
#include "cmd/kt-fernlight/session/program.h"
#include "cmd/kt-fernlight/startup/startup_windows.h"

namespace fernlight::app {
namespace {

class scriptedStartup final : public windowsStartup {
 public:
  base::Result<std::shared_ptr<UI>> NewUI(const base::Logger&) override { return std::shared_ptr<UI>(ui); }

  testing::journal j;
  std::shared_ptr<testing::scriptedUI> ui = std::make_shared<testing::scriptedUI>(j);
};

TEST(WindowsStartup, ConsentThenEnd) {
  auto server = testing::startDevServer("");
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  scriptedStartup p;
  p.ui->onConnected = [](const Actions& a) { a.End(); };
  const std::vector<std::string> args = {"-server", "https://localhost:" + std::to_string((*server)->Port()),
                                         "-code", "123456", "-gateway-ca", (*server)->CA()};
  EXPECT_EQ(run(args, p), 0);
  EXPECT_GE(p.j.find("ui.AskConsent: Dev Technician for Dev Support Ltd"), 0);
  EXPECT_EQ(p.j.with("ui.Finish"), std::vector<std::string>{"ui.Finish: " + std::string(text::ENDED)});
}

TEST(WindowsStartup, ServerUnreachable) {
  scriptedStartup p;
  EXPECT_EQ(run(std::vector<std::string>{"-server", "https://localhost:1", "-code", "123456"}, p), 1);
  EXPECT_EQ(p.j.with("ui.Finish"), std::vector<std::string>{"ui.Finish: " + std::string(text::REACH)});
}

}  // namespace
}  // namespace fernlight::app
