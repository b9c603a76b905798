// libFuzzer target for the host line protocol both ways: the child reading the
// program's lines and the program reading the child's. Beyond "no crash":
// - a line that decodes writes back as one line (no line feed in it, no raw <, >
//   or &) that decodes again, and writing that gives the same text;
// - each member of a program's line, written alone as the program writes it,
//   reads back as that member alone;
// - the program's view line stays within the child's limit (and a small one),
//   is exactly the plain encoding whenever that fits, and carries the newest
//   lines of the view, as many as fit;
// - the input as a stream splits into the lines its line feeds make, a carriage
//   return before a line feed dropped, until a line over the limit stops it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/chatwin/host_line.h"
#include "internal/chatwin/line_io.h"

namespace {

using namespace fernlight;
using namespace fernlight::chatwin;

[[noreturn]] void broken(const char* what, std::string_view input, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n%s\n", what, base::Quote(input).c_str(),
               base::Quote(detail).c_str());
  std::abort();
}

void checkLineText(std::string_view text, std::string_view input) {
  if (text.find_first_of("\n<>&") != std::string_view::npos) broken("a raw line feed, <, > or & written", input);
}

void checkView(const View& view, std::string_view input) {
  const std::string plain = EncodeHostIn(HostIn{.View = view}) + "\n";
  View bare = view;
  bare.Lines.clear();
  const std::size_t header = EncodeHostIn(HostIn{.View = bare}).size() + 1;
  for (std::size_t limit : {kChildLineLimit, std::size_t(300), header + plain.size() / 2}) {
    viewLines views(limit);
    const std::string line = views.line(view);
    if (views.line(view) != line) broken("a view written twice differs", input);
    if (line.empty()) {
      if (header <= limit) broken("a view whose header fits was not written", input);
      continue;
    }
    if (line.size() > limit) broken("a view line over its limit", input);
    if (plain.size() <= limit && line != plain) broken("a view that fits is not its plain encoding", input);
    if (line.back() != '\n') broken("a view line without its end", input);
    checkLineText(std::string_view(line).substr(0, line.size() - 1), input);
    auto in = DecodeHostIn(std::string_view(line).substr(0, line.size() - 1));
    if (!in || !in->View) broken("a view line that does not read back", input, line);
    const std::vector<ViewLine>& got = in->View->Lines;
    if (got.size() > view.Lines.size()) broken("a view line with more lines than its view", input);
    const std::size_t left = view.Lines.size() - got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!(got[i] == view.Lines[left + i])) broken("a view line that is not the newest lines", input);
    }
    View rest = *in->View;
    rest.Lines = {};
    if (!(rest == bare)) broken("a view line with another header", input);
    if (left > 0) {
      View more = *in->View;
      more.Lines.insert(more.Lines.begin(), view.Lines[left - 1]);
      if (EncodeHostIn(HostIn{.View = more}).size() + 1 <= limit) broken("a line left out that fitted", input);
    }
  }
}

void checkHostIn(std::string_view input) {
  auto first = DecodeHostIn(input);
  if (!first) return;
  const std::string text = EncodeHostIn(*first);
  checkLineText(text, input);
  auto again = DecodeHostIn(text);
  if (!again) broken("a parent's line that does not read back", input, text);
  if (EncodeHostIn(*again) != text) broken("a parent's line that writes differently the second time", input, text);
  // Each member alone, as the surface writes them.
  std::vector<HostIn> members;
  if (again->View) members.push_back(HostIn{.View = again->View});
  if (again->Show) members.push_back(HostIn{.Show = true});
  if (again->Attention) members.push_back(HostIn{.Attention = true});
  if (again->Sent) members.push_back(HostIn{.Sent = again->Sent});
  if (again->Typing) members.push_back(HostIn{.Typing = again->Typing});
  if (again->Close) members.push_back(HostIn{.Close = true});
  for (const HostIn& m : members) {
    auto back = DecodeHostIn(EncodeHostIn(m));
    if (!back || !(*back == m)) broken("one member does not read back alone", input, EncodeHostIn(m));
  }
  if (again->View) checkView(*again->View, input);
}

void checkHostOut(std::string_view input) {
  auto first = DecodeHostOut(input);
  if (!first) return;
  const std::string text = EncodeHostOut(*first);
  checkLineText(text, input);
  auto again = DecodeHostOut(text);
  if (!again) broken("a child's line that does not read back", input, text);
  if (EncodeHostOut(*again) != text) broken("a child's line that writes differently the second time", input, text);
}

// Hands the input out in pieces whose sizes the input's own bytes choose.
class pieces final : public ByteSource {
 public:
  explicit pieces(std::string_view in) : in_(in) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (in_.empty()) return std::size_t(0);
    std::size_t n = 1 + std::size_t(static_cast<unsigned char>(in_[0])) % 97;
    n = std::min({n, buf.size(), in_.size()});
    std::memcpy(buf.data(), in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view in_;
};

void checkStream(std::string_view input, std::size_t limit) {
  pieces source(input);
  LineReader reader(source, 7, limit);
  std::string_view rest = input;
  for (;;) {
    auto line = reader.Next();
    const std::size_t lf = rest.find('\n');
    const std::string_view segment = rest.substr(0, lf);
    if (!line) {
      if (!line.error().Is(ErrLineTooLong)) broken("a stream error that is not a long line", input);
      if (segment.size() < limit) broken("a line within the limit refused", input);
      return;
    }
    if (!*line) {
      if (!rest.empty()) broken("the stream ended early", input);
      return;
    }
    if (segment.size() >= limit) broken("a line over the limit read", input);
    std::string_view want = segment;
    if (lf != std::string_view::npos && want.ends_with('\r')) want.remove_suffix(1);
    if (**line != want) broken("a line other than the stream's", input, **line);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkHostIn(input);
  checkHostOut(input);
  checkStream(input, 64);
  checkStream(input, kParentLineLimit);
  return 0;
}
