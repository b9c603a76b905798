// A test program that starts the development server (or its CONNECT proxy) the
// way the test programs do, says "ready" and then waits to be killed, so a test
// can kill it as it would a hung test program.
//   devserver_child devserver|proxy LOG_FILE
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "cmd/kt-fernlight/testing/fake_devserver.h"

int main(int argc, char** argv) {
  using namespace fernlight::app::testing;
  if (argc != 3) {
    std::cerr << "usage: devserver_child devserver|proxy LOG_FILE\n";
    return 2;
  }
  const std::string which = argv[1];
  auto started = which == "proxy" ? startConnectProxy(argv[2], "") : startDevServer(argv[2]);
  if (!started) {
    std::cerr << started.error().Text() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (;;) pause();
}
