// The development server (tools/devserver) and its CONNECT proxy as tests see
// them. Natively a test starts them itself; under Wine the test script starts
// them and tells the Windows test program where they listen.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace fernlight::app::testing {

class helperProcess {
 public:
  virtual ~helperProcess() = default;  // stops the process it started, by its id
  virtual int Port() const = 0;
  // The test CA's certificate file (the development server only).
  virtual std::string CA() const = 0;
  // The file its log goes to (empty when none).
  virtual std::string LogFile() const = 0;
};

// The development server on a free loopback port, logging to logFile.
base::Result<std::unique_ptr<helperProcess>> startDevServer(const std::string& logFile);
// The CONNECT proxy, writing one line per tunnel to logFile; auth "user:password" or empty.
base::Result<std::unique_ptr<helperProcess>> startConnectProxy(const std::string& logFile, const std::string& auth);

// A fresh, empty folder for a test's files.
std::string testFolder(const std::string& name);

// The development server's folder in the sources (natively; made by the build).
extern const char kDevserverDir[];

}  // namespace fernlight::app::testing
