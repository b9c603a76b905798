#include "internal/chatwin/line_io.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace fernlight::chatwin {
namespace {

// Hands out the given pieces one read at a time, cut further to the reader's room.
class piecesSource final : public ByteSource {
 public:
  explicit piecesSource(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pieces_.empty()) return std::size_t(0);
    const std::string& p = pieces_.front();
    const std::size_t n = std::min(p.size() - at_, buf.size());
    p.copy(buf.data(), n, at_);
    at_ += n;
    if (at_ == p.size()) {
      pieces_.pop_front();
      at_ = 0;
    }
    return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  std::size_t at_ = 0;  // bytes of the first piece handed out
};

class failingSource final : public ByteSource {
 public:
  base::Result<std::size_t> Read(std::span<char>) override { return base::Fail(failure); }
  base::Error failure = base::NewError("pipe broke");
};

std::vector<std::string> readAll(LineReader& r, base::Error* end = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.Next();
    if (!line) {
      if (end) *end = line.error();
      return lines;
    }
    if (!*line) return lines;
    lines.push_back(**line);
  }
}

TEST(LineReader, SplitsAtLineFeedsWhateverThePiecesAndDropsTheCarriageReturnBeforeThem) {
  struct testCase {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const testCase cases[] = {
      {{"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {{"{\"a\"", ":1}\r", "\n{", "}\n"}, {"{\"a\":1}", "{}"}},
      {{"one\r\r\n"}, {"one\r"}},  // only the CR right before the LF goes
      {{"a\rb\n"}, {"a\rb"}},      // a CR inside the line stays
      {{"\n\n"}, {"", ""}},        // empty lines are lines
      {{"last without end"}, {"last without end"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    piecesSource src(c.pieces);
    LineReader r(src, 4, kParentLineLimit);
    base::Error end;
    EXPECT_EQ(readAll(r, &end), c.lines);
    EXPECT_FALSE(end);
  }
}

TEST(LineReader, TakesALineOfExactlyTheLimitWithItsEndAndRefusesOneByteMore) {
  const std::string fits(kParentLineLimit - 1, 'x');
  {
    piecesSource src({fits + "\n", "after\n"});
    LineReader r(src, kParentLineBuffer, kParentLineLimit);
    EXPECT_EQ(readAll(r), (std::vector<std::string>{fits, "after"}));
  }
  {
    // The same with a CR LF end: the CR counts against the limit too.
    piecesSource src({fits.substr(1) + "\r\n"});
    LineReader r(src, kParentLineBuffer, kParentLineLimit);
    EXPECT_EQ(readAll(r), (std::vector<std::string>{fits.substr(1)}));
  }
  {
    piecesSource src({"first\n", fits + "x\n", "never read\n"});
    LineReader r(src, kParentLineBuffer, kParentLineLimit);
    base::Error end;
    EXPECT_EQ(readAll(r, &end), (std::vector<std::string>{"first"}));
    EXPECT_TRUE(end.Is(ErrLineTooLong));
  }
}

TEST(LineReader, TheChildsLimitIsEightMebibytes) {
  const std::string fits(kChildLineLimit - 1, 'v');
  piecesSource src({fits + "\n", fits + "vv\n"});
  LineReader r(src, kChildLineBuffer, kChildLineLimit);
  auto first = r.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), fits.size());
  auto second = r.Next();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLineTooLong));
}

TEST(LineReader, ManyShortLinesReuseTheBufferInsteadOfGrowingIt) {
  // 10,000 lines of 100 bytes through a limit of 4 KiB: the buffer must move
  // what is left to its start rather than count the stream against the limit.
  std::string all;
  for (int i = 0; i < 10000; ++i) all += std::string(99, char('a' + i % 26)) + "\n";
  piecesSource src({all});
  LineReader r(src, 128, 4096);
  base::Error end;
  auto lines = readAll(r, &end);
  EXPECT_FALSE(end);
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines[9999], std::string(99, char('a' + 9999 % 26)));
}

TEST(LineReader, AReadErrorEndsTheReadingWithThatError) {
  failingSource src;
  LineReader r(src, 16, 64);
  auto line = r.Next();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(src.failure));
}

}  // namespace
}  // namespace fernlight::chatwin
