#include "cmd/kt-fernlight/startup/interrupt_windows.h"

#include <gtest/gtest.h>

namespace fernlight::app {
namespace {

TEST(ConsoleInterrupt, CtrlCCancelsUntilStopped) {
  consoleInterrupt listener(base::Context{});
  EXPECT_FALSE(listener.Context().Err());
  EXPECT_FALSE(consoleInterruptHandler(CTRL_CLOSE_EVENT));
  EXPECT_FALSE(listener.Context().Err());
  EXPECT_TRUE(consoleInterruptHandler(CTRL_C_EVENT));
  EXPECT_TRUE(listener.Context().Err().Is(base::ErrCanceled));
  listener.Stop();
  consoleInterrupt second(base::Context{});
  EXPECT_TRUE(consoleInterruptHandler(CTRL_BREAK_EVENT));
  EXPECT_TRUE(second.Context().Err());
  second.Stop();
  EXPECT_FALSE(consoleInterruptHandler(CTRL_C_EVENT)) << "nobody listens: the system's default applies";
}

}  // namespace
}  // namespace fernlight::app
