#include "cmd/kt-fernlight/elevation/elevation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/file_contents_testing.h"

namespace fernlight::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives the same bytes every time, or fails.
class fixedRandom final : public RandomSource {
 public:
  explicit fixedRandom(std::uint8_t value, bool fail = false) : value_(value), fail_(fail) {}
  base::Error Fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (fail_) return base::NewError("no entropy");
    for (auto& b : out) b = value_;
    return {};
  }
  int calls = 0;

 private:
  std::uint8_t value_;
  bool fail_;
};

handover sample() {
  return handover{"s-1",        "wss://gw.example/ws",          "tok\"en", "https://help.example",
                  "Ana <tech>", "https://a.example/install.ps1"};
}

class HandoverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fl-handover-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string folder() const { return dir_.string() + "/"; }
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  std::string writeRaw(std::string_view name, std::string_view bytes) {
    fs::path p = dir_ / std::string(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  fs::path dir_;
};

TEST(HandoverJSON, MembersInOrderAndScriptURLOnlyWhenSet) {
  handover h = sample();
  EXPECT_EQ(
      handoverJSON(h),
      R"({"sessionId":"s-1","gatewayUrl":"wss://gw.example/ws","token":"tok\"en","server":"https://help.example",)"
      R"("technician":"Ana \u003ctech\u003e","scriptUrl":"https://a.example/install.ps1"})");
  h.ScriptURL.clear();
  EXPECT_EQ(handoverJSON(h).find("scriptUrl"), std::string::npos);
  EXPECT_THAT(handoverJSON(h), ::testing::EndsWith(R"("technician":"Ana \u003ctech\u003e"})"));
}

TEST(HandoverJSON, DecodesWhatIsWritten) {
  for (handover h : {sample(), handover{"", "g", "t", "", "", ""}, handover{"é", "g\n", "t\\", "ü", "\x01", ""}}) {
    auto got = decodeHandover(handoverJSON(h));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, h);
  }
}

TEST(HandoverJSON, DecodeRules) {
  struct tc {
    const char* name;
    std::string input;
    const char* err;  // nullptr: accepted
  };
  const tc cases[] = {
      {"lenient keys and unknown members", R"({"GATEWAYURL":"g","Token":"t","extra":[1,2],"server":null})", nullptr},
      {"no token", R"({"gatewayUrl":"g","sessionId":"s"})", "the handover is incomplete"},
      {"empty gateway", R"({"gatewayUrl":"","token":"t"})", "the handover is incomplete"},
      {"null token", R"({"gatewayUrl":"g","token":null})", "the handover is incomplete"},
      {"empty file", "", ""},
      {"not an object", R"(["g","t"])", ""},
      {"wrong type", R"({"gatewayUrl":"g","token":5})", ""},
      {"cut short", R"({"gatewayUrl":"g","token":"t)", ""},
  };
  for (const tc& c : cases) {
    auto got = decodeHandover(c.input);
    if (!c.err) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (*c.err) {
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    }
  }
}

TEST(RandomFileName, DecimalNumberFromEightRandomBytes) {
  fixedRandom ones(0x01), all(0xFF), none(0x00);
  EXPECT_EQ(*randomFileName("kvt-handover-", ".json", ones), "kvt-handover-72340172838076673.json");
  EXPECT_EQ(*randomFileName("kvt-key-", ".txt", all), "kvt-key-18446744073709551615.txt");
  EXPECT_EQ(*randomFileName("p", "s", none), "p0s");
  fixedRandom broken(0, true);
  auto got = randomFileName("p", "s", broken);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("no entropy"));
}

TEST(RandomFileName, SystemSourceVaries) {
  auto a = randomFileName("", "", systemRandom());
  auto b = randomFileName("", "", systemRandom());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(HandoverFileTest, WrittenForTheOwnerOnlyThenReadOnceAndDeleted) {
  auto path = writeHandoverIn(folder(), sample(), systemRandom());
  ASSERT_TRUE(path) << path.error().Text();
  const std::string name = fs::path(*path).filename().string();
  ASSERT_TRUE(name.starts_with("kvt-handover-") && name.ends_with(".json")) << name;
  const std::string number = name.substr(13, name.size() - 13 - 5);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(base::FileContents(*path), handoverJSON(sample()));

  auto got = readHandover(*path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, sample());
  EXPECT_FALSE(fs::exists(*path));

  auto again = readHandover(*path);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr(*path));
}

TEST_F(HandoverFileTest, AnExistingNameIsNeverReused) {
  fixedRandom same(7);
  auto first = writeHandoverIn(folder(), sample(), same);
  ASSERT_TRUE(first);
  handover other = sample();
  other.Token = "other";
  auto second = writeHandoverIn(folder(), other, same);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(errFileExists)) << second.error().Text();
  EXPECT_GT(same.calls, 2);  // fresh names were tried
  EXPECT_EQ(base::FileContents(*first), handoverJSON(sample()));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(HandoverFileTest, NoRandomnessNoFile) {
  fixedRandom broken(0, true);
  EXPECT_FALSE(writeHandoverIn(folder(), sample(), broken));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(HandoverFileTest, FolderMissing) {
  auto got = writeHandoverIn(folder() + "nope/", sample(), systemRandom());
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(errFileExists));
}

TEST_F(HandoverFileTest, BadContentIsDeletedAllTheSame) {
  handover big = sample();
  big.Technician.assign(maxHandoverBytes, 'x');
  struct tc {
    const char* name;
    std::string bytes;
    const char* err;
  };
  const tc cases[] = {
      {"over the limit", handoverJSON(big), nullptr},
      {"no token", R"({"gatewayUrl":"wss://g"})", "the handover is incomplete"},
      {"not JSON", "garbage", nullptr},
  };
  for (const tc& c : cases) {
    const std::string path = writeRaw("kvt-handover-1.json", c.bytes);
    auto got = readHandover(path);
    ASSERT_FALSE(got) << c.name;
    if (c.err) {
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    }
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
}

TEST_F(HandoverFileTest, ExactlyAtTheLimitIsRead) {
  handover h = sample();
  const size_t base = handoverJSON(h).size();
  h.Technician.append(maxHandoverBytes - base, 'x');
  ASSERT_EQ(handoverJSON(h).size(), maxHandoverBytes);
  auto got = readHandover(writeRaw("kvt-handover-2.json", handoverJSON(h)));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, h);
}

TEST_F(HandoverFileTest, RemoveFileIgnoresAMissingFile) {
  const std::string path = writeRaw("x", "1");
  EXPECT_FALSE(removeFile(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(removeFile(path));
}

// The inverse of quoteArg as CommandLineToArgvW applies it to the arguments after
// the program name, written from its documented rules.
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
}

TEST(QuoteArg, WindowsCommandLineRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"-handover", "-handover"},
      {R"(C:\Temp\kvt-handover-1.json)", R"(C:\Temp\kvt-handover-1.json)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(C:\My Logs\)", R"("C:\My Logs\\")"},
      {R"(C:\My Logs\\)", R"("C:\My Logs\\\\")"},
      {R"(x \y\ z)", R"("x \y\ z")"},
      {R"(")", R"(\")"},
      {R"(" )", R"("\" ")"},
      {"\"\"", R"(\"\")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(quoteArg(in), want) << in;
    EXPECT_EQ(splitArgs(quoteArg(in)), std::vector<std::string>{in}) << in;
  }
}

TEST(QuoteArg, RelaunchArgumentsSurviveTheCommandLine) {
  const std::vector<std::string> extra{"-gateway-ca", R"(C:\lab\ca "test".pem)", "-log", R"(C:\My Logs\)"};
  const std::vector<std::string> args = relaunchArgs(R"(C:\Users\a b\AppData\Local\Temp\kvt-handover-9.json)", extra);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-handover");
  EXPECT_EQ(splitArgs(joinArgs(args)), args);
  EXPECT_EQ(joinArgs(std::vector<std::string>{"a", "", "b c"}), R"(a "" "b c")");
  EXPECT_EQ(joinArgs({}), "");
}

TEST(ScriptURL, OnlyHTTPSInstallScripts) {
  const std::pair<const char*, bool> cases[] = {
      {"https://agents.example.com/install.ps1", true},
      {"https://127.0.0.1:8443/install.ps1", true},
      {"https://[::1]:443/install.ps1", true},
      {"https://a-b.C9/install.ps1", true},
      {"http://agents.example.com/install.ps1", false},
      {"HTTPS://agents.example.com/install.ps1", false},
      {"https:///install.ps1", false},
      {"https://agents.example.com/other.ps1", false},
      {"https://agents.example.com/dir/install.ps1", false},
      {"https://agents.example.com/install.ps1?x=1", false},
      {"https://agents.example.com/install.ps1#f", false},
      {"https://agents.example.com/install.ps1\n", false},
      {"https://user@agents.example.com/install.ps1", false},
      {"https://agents.example.com/install.ps1/install.ps1", false},
      {"https://agents.example.com /install.ps1", false},
      {"https://a'b/install.ps1", false},
      {" https://agents.example.com/install.ps1", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(scriptURL.Match(url), ok) << url;
}

TEST(SiteKey, PrefixAndFortyThreeURLSafeCharacters) {
  const std::string body(43, 'A');
  const std::pair<std::string, bool> cases[] = {
      {std::string(siteKeyPrefix) + body, true},
      {std::string(siteKeyPrefix) + "abcXYZ019-_" + std::string(32, 'z'), true},
      {std::string(siteKeyPrefix) + std::string(42, 'A'), false},
      {std::string(siteKeyPrefix) + std::string(44, 'A'), false},
      {std::string(siteKeyPrefix) + "+" + std::string(42, 'A'), false},
      {std::string(siteKeyPrefix) + "/" + std::string(42, 'A'), false},
      {std::string(siteKeyPrefix) + std::string(42, 'A') + "=", false},
      {" " + std::string(siteKeyPrefix) + body, false},
      {std::string(siteKeyPrefix) + body + "\n", false},
      {body, false},
      {"", false},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(validSiteKey(key), ok) << key;
}

TEST(CheckInstall, RefusesWithTheTextsOfTheRules) {
  const std::string key = std::string(siteKeyPrefix) + std::string(43, 'k');
  EXPECT_FALSE(checkInstall("https://a.example/install.ps1", key));
  EXPECT_EQ(checkInstall("http://a.example/\"x\"\n", key).Text(),
            R"(not an install script address: "http://a.example/\"x\"\n")");
  EXPECT_EQ(checkInstall("https://a.example/install.ps1", key + "x").Text(),
            "the site key is not in the expected form");
}

// Reads the PowerShell single-quoted literal that starts at text[pos], the way the
// PowerShell tokenizer does; sets pos past it.
std::string readLiteral(std::string_view text, size_t& pos) {
  auto quoteAt = [&](size_t i) -> size_t {  // length of a quote character at i, or 0
    if (i >= text.size()) return 0;
    if (text[i] == '\'') return 1;
    if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() && (unsigned char)text[i + 2] >= 0x98 &&
        (unsigned char)text[i + 2] <= 0x9B) {
      return 3;
    }
    return 0;
  };
  size_t n = quoteAt(pos);
  EXPECT_GT(n, 0u);
  pos += n;
  std::string out;
  for (;;) {
    if (pos >= text.size()) {
      ADD_FAILURE() << "unterminated literal";
      return out;
    }
    if (size_t q = quoteAt(pos)) {
      size_t q2 = quoteAt(pos + q);
      if (!q2) {
        pos += q;
        return out;
      }
      out.append(text.substr(pos + q, q2));
      pos += q + q2;
      continue;
    }
    out += text[pos++];
  }
}

TEST(PowerShell, LiteralsQuoteEveryKindOfSingleQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {R"(C:\Temp\kvt-key-1.txt)", R"('C:\Temp\kvt-key-1.txt')"},
      {"O'Brien", "'O''Brien'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"$env:x `n \"", "'$env:x `n \"'"},
      {"\u201C\u201D", "'\u201C\u201D'"},  // double quotes end nothing in a single-quoted literal
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(powershellLiteral(in), want) << in;
    size_t pos = 0;
    const std::string lit = powershellLiteral(in);
    EXPECT_EQ(readLiteral(lit, pos), in);
    EXPECT_EQ(pos, lit.size());
  }
}

TEST(PowerShell, PathsWithQuotesStayOneLiteralInTheCommand) {
  const std::string keyPath = "C:\\Users\\O'Brien\u2019s\\AppData\\Local\\Temp\\kvt-key-5.txt";
  const std::string url = "https://agents.example.com/install.ps1";
  const std::string cmd = installCommand(keyPath, url);
  std::vector<std::string> literals;
  for (size_t pos = cmd.find("-LiteralPath "); pos != std::string::npos; pos = cmd.find("-LiteralPath ", pos)) {
    pos += 13;
    literals.push_back(readLiteral(cmd, pos));
  }
  EXPECT_EQ(literals, (std::vector<std::string>{keyPath, keyPath}));
  size_t at = cmd.find("DownloadData(");
  ASSERT_NE(at, std::string::npos);
  at += 13;
  EXPECT_EQ(readLiteral(cmd, at), url);
  EXPECT_EQ(cmd.substr(at, 1), ")");

  // No double quote that the command line would have to carry.
  EXPECT_EQ(cmd.find('"'), std::string::npos);
  const std::vector<std::string> args = powershellArgs(cmd);
  EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", cmd}));
  EXPECT_EQ(splitArgs(joinArgs(args)), args);
}

TEST(PowerShell, CommandStepsInOrder) {
  const std::string cmd = installCommand(R"(C:\T\kvt-key-1.txt)", "https://a.example/install.ps1");
  const char* steps[] = {"$ErrorActionPreference='Stop'",
                         "Get-Content",
                         "Remove-Item",
                         "Tls12",
                         "DownloadData",
                         "Get-AuthenticodeSignature",
                         "'Valid'",
                         "-SiteKey $k",
                         "exit $LASTEXITCODE"};
  size_t last = 0;
  for (const char* s : steps) {
    size_t at = cmd.find(s, last);
    ASSERT_NE(at, std::string::npos) << s;
    last = at;
  }
  EXPECT_THAT(cmd, HasSubstr("exit " + std::to_string(unsignedScriptExitCode)));
  EXPECT_EQ(powershellPath(R"(C:\Windows)"), R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
}

}  // namespace
}  // namespace fernlight::app
