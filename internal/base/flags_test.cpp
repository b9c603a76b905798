#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace fernlight::base {
namespace {

// The program's own flag set, so the listing below is the one people see.
struct programFlags {
  std::ostringstream out;
  FlagSet set{"kt-fernlight", out};
  const std::string* server =
      set.Text("server", "https://support.example.net", "the support server (such as https://support.example.net)");
  const std::string* code = set.Text("code", "", "the support code, when it is not in the file name");
  const std::string* logPath = set.Text("log", "", "write a log to this file (lab and diagnosis; off by default)");
  const bool* version = set.Switch("version", false, "print the version and exit");
};

constexpr const char* kUsage =
    "Usage of kt-fernlight:\n"
    "  -code string\n"
    "    \tthe support code, when it is not in the file name\n"
    "  -log string\n"
    "    \twrite a log to this file (lab and diagnosis; off by default)\n"
    "  -server string\n"
    "    \tthe support server (such as https://support.example.net) (default "
    "\"https://support.example.net\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(Flags, ParseTable) {
  struct {
    std::vector<std::string> args;
    std::string err;  // empty: no error; "help": ErrHelp
    std::string code, server, log;
    bool version;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "", "https://support.example.net", "", false, {}},
      {{"-code", "123456"}, "", "123456", "https://support.example.net", "", false, {}},
      {{"--code=123 456", "-log", "x.log"}, "", "123 456", "https://support.example.net", "x.log", false, {}},
      {{"-code="}, "", "", "https://support.example.net", "", false, {}},
      {{"-code", "-version"}, "", "-version", "https://support.example.net", "", false, {}},
      {{"-code=a=b"}, "", "a=b", "https://support.example.net", "", false, {}},
      {{"-server", "http://127.0.0.1:1", "-server", "http://x"}, "", "", "http://x", "", false, {}},
      {{"-version"}, "", "", "https://support.example.net", "", true, {}},
      {{"-version", "-code", "1"}, "", "1", "https://support.example.net", "", true, {}},
      {{"-version", "false"}, "", "", "https://support.example.net", "", true, {"false"}},
      {{"-version=false"}, "", "", "https://support.example.net", "", false, {}},
      {{"--version=T"}, "", "", "https://support.example.net", "", true, {}},
      {{"-version=0", "-version=1"}, "", "", "https://support.example.net", "", true, {}},
      // Parsing stops at the first argument that is not a flag.
      {{"extra", "-version"}, "", "", "https://support.example.net", "", false, {"extra", "-version"}},
      {{"-", "-version"}, "", "", "https://support.example.net", "", false, {"-", "-version"}},
      {{"-version", "--", "-code", "1"}, "", "", "https://support.example.net", "", true, {"-code", "1"}},
      {{"--"}, "", "", "https://support.example.net", "", false, {}},
      {{"-log", "a", "-chat-window", "x"},
       "flag provided but not defined: -chat-window",
       "",
       "https://support.example.net",
       "a",
       false,
       {}},
      {{"-nosuch"}, "flag provided but not defined: -nosuch", "", "https://support.example.net", "", false, {}},
      {{"-nosuch=1"}, "flag provided but not defined: -nosuch", "", "https://support.example.net", "", false, {}},
      {{"-code"}, "flag needs an argument: -code", "", "https://support.example.net", "", false, {}},
      {{"---x"}, "bad flag syntax: ---x", "", "https://support.example.net", "", false, {}},
      {{"-=x"}, "bad flag syntax: -=x", "", "https://support.example.net", "", false, {}},
      {{"--="}, "bad flag syntax: --=", "", "https://support.example.net", "", false, {}},
      {{"-version=maybe"},
       "invalid boolean value \"maybe\" for -version: parse error",
       "",
       "https://support.example.net",
       "",
       false,
       {}},
      {{"-version="},
       "invalid boolean value \"\" for -version: parse error",
       "",
       "https://support.example.net",
       "",
       false,
       {}},
      {{"-h"}, "help", "", "https://support.example.net", "", false, {}},
      {{"-help"}, "help", "", "https://support.example.net", "", false, {}},
      {{"--help"}, "help", "", "https://support.example.net", "", false, {}},
      {{"-code", "1", "-help=yes"}, "help", "1", "https://support.example.net", "", false, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    programFlags f;
    Error err = f.set.Parse(c.args);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(f.out.str(), "");
      EXPECT_EQ(f.set.Args(), c.rest);
    } else if (c.err == "help") {
      EXPECT_TRUE(err.Is(ErrHelp)) << err.Text();
      EXPECT_EQ(f.out.str(), kUsage);  // no message line, just the listing
    } else {
      ASSERT_TRUE(err);
      EXPECT_FALSE(err.Is(ErrHelp));
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(f.out.str(), c.err + "\n" + kUsage);
    }
    EXPECT_EQ(*f.code, c.code);
    EXPECT_EQ(*f.server, c.server);
    EXPECT_EQ(*f.logPath, c.log);
    EXPECT_EQ(*f.version, c.version);
  }
}

TEST(Flags, GivenTellsWrittenFromDefaulted) {
  programFlags f;
  ASSERT_FALSE(f.set.Parse(std::vector<std::string>{"-log=", "-version"}));
  EXPECT_TRUE(f.set.Given("log"));
  EXPECT_TRUE(f.set.Given("version"));
  EXPECT_FALSE(f.set.Given("code"));
  EXPECT_FALSE(f.set.Given("nosuch"));
}

TEST(Flags, DefinedHelpIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet set("t", out);
  const bool* h = set.Switch("h", false, "short help");
  ASSERT_FALSE(set.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(*h);
  // The other spelling is still a help request.
  EXPECT_TRUE(set.Parse(std::vector<std::string>{"-help"}).Is(ErrHelp));
}

TEST(Flags, ListingShapes) {
  std::ostringstream out;
  FlagSet set("", out);
  set.Switch("v", true, "verbose");
  set.Text("x", "", "two\nlines");
  set.Text("path", "C:\\Temp \"a\"", "where");
  set.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -path string\n"
            "    \twhere (default \"C:\\\\Temp \\\"a\\\"\")\n"
            "  -v\tverbose (default true)\n"
            "  -x string\n"
            "    \ttwo\n"
            "    \tlines\n");
}

TEST(Flags, RedefinitionIsAProgrammingError) {
  std::ostringstream out;
  FlagSet set("t", out);
  set.Text("code", "", "");
  EXPECT_THROW(set.Switch("code", false, ""), std::logic_error);
}

TEST(Flags, BoolWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(w), true) << w;
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(w), false) << w;
  for (const char* w : {"", "yes", "tRUE", " true", "2"}) EXPECT_FALSE(ParseBool(w).has_value()) << w;
}

}  // namespace
}  // namespace fernlight::base
