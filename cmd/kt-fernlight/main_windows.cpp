// The Windows process entry; start-up wires the program (startup/startup_windows.cpp).
#include "cmd/kt-fernlight/startup/startup_windows.h"

int main() {
  std::vector<std::string> args = fernlight::app::commandLineArgs();
  int code;
  {
    fernlight::app::windowsStartup platform;
    code = fernlight::app::run(args, platform);
    platform.Out().flush();
    platform.Err().flush();
  }
  return code;
}
