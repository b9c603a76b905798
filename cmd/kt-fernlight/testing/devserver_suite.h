// A test suite that shares one development server: started before the suite's first
// test, stopped after its last, with the TLS settings that trust the server's CA.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/kt-fernlight/testing/fake_devserver.h"
#include "cmd/kt-fernlight/net/tls_trust.h"

namespace fernlight::app::testing {

class devServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new std::string(testFolder("suite"));
    auto s = startDevServer(*folder_ + "/devserver.log");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = s->release();
    auto t = trust(server_->CA());
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    tls_ = new TLSConfig(*t);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete tls_;
    tls_ = nullptr;
    std::filesystem::remove_all(*folder_);
    delete folder_;
    folder_ = nullptr;
  }

  static inline std::string* folder_ = nullptr;
  static inline helperProcess* server_ = nullptr;
  static inline TLSConfig* tls_ = nullptr;
};

}  // namespace fernlight::app::testing
