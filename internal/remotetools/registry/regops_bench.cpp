// Registry search through a session over a generated in-memory tree of
// 100,000 keys, beside a plain breadth-first walk of the same tree (listing
// each key and reading its values) as the floor. Prints keys per second;
// never fails on speed. Also the .reg reader on a text as large as it takes
// whose hex data goes on over one continued line after another, under a
// short name and under a long one: the name's length should not matter.
//
//   regops_bench [--quick]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "internal/contract/json.h"
#include "internal/remotetools/registry/fake_regstore.h"
#include "internal/remotetools/protocol/session.h"
#include "internal/remotetools/registry/regfile.h"
#include "internal/remotetools/registry/regops.h"

namespace {

using namespace fernlight;
using namespace fernlight::remotetools;
using clock_type = std::chrono::steady_clock;

constexpr char kRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench";

// Ten keys a level, two values a key, until keys are made.
std::int64_t build(FakeRegStore& store, std::int64_t keys) {
  std::deque<std::string> queue{kRoot};
  std::int64_t made = 0;
  while (!queue.empty() && made < keys) {
    const std::string key = queue.front();
    queue.pop_front();
    store.AddValue(key,
                   RegValue{"InstallPath", kRegSZ, utf16Bytes("C:\\Program Files\\Vendor\\" + key.substr(30), true)});
    store.AddValue(key, RegValue{"Version", kRegDword, std::string("\x01\x00\x00\x00", 4)});
    ++made;
    for (int i = 0; i < 10 && made + std::int64_t(queue.size()) < keys; ++i)
      queue.push_back(fmt::format("{}\\Node{}", key, i));
  }
  return made;
}

double walk(FakeRegStore& store) {
  const auto start = clock_type::now();
  std::deque<RegPath> queue{*ParseRegPath(kRoot)};
  std::int64_t seen = 0;
  while (!queue.empty()) {
    RegPath key = std::move(queue.front());
    queue.pop_front();
    ++seen;
    auto values = store.Values(key, "64");
    base::Ignore(values, "the floor only reads");
    auto subs = store.SubKeys(key, "64");
    if (!subs) continue;
    for (auto& s : *subs) {
      RegPath c = key;
      c.Parts.push_back(std::move(s));
      queue.push_back(std::move(c));
    }
  }
  return double(seen) / std::chrono::duration<double>(clock_type::now() - start).count();
}

double search(const std::shared_ptr<FakeRegStore>& store, bool data, std::int64_t* searched) {
  Host host;
  host.Registry = store;
  host.Areas = {NewRegistryArea};
  std::mutex mu;
  std::condition_variable cv;
  contract::Value reply;
  bool done = false;
  auto session = host.NewSession([&](const contract::Value& v, std::uint64_t) -> base::Error {
    std::lock_guard lock(mu);
    reply = v;
    done = true;
    cv.notify_all();
    return {};
  });
  const std::string req =
      fmt::format(R"({{"op":"reg_search","id":1,"path":"HKLM\\SOFTWARE\\Bench","view":"64","query":"no such text",)"
                  R"("matchKeys":true,"matchValues":true,"matchData":{}}})",
                  data ? "true" : "false");
  const auto start = clock_type::now();
  session->Handle(req, false);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  const contract::Value* d = reply.Find("data");
  const contract::Value* n = d ? d->Find("keysSearched") : nullptr;
  *searched = n ? std::stoll(n->Text()) : 0;
  return double(*searched) / secs;
}

// A text of nearly kMaxRegText bytes: one value under a name of nameChars
// characters whose data is continued over lines holding only the backslash.
std::string continuedText(std::size_t nameChars, std::int64_t* lines) {
  std::string text = std::string(kRegHeader) + "\r\n\r\n[HKEY_CURRENT_USER\\Bench]\r\n\"" +
                     std::string(nameChars, 'n') + "\"=hex:01,\\\r\n";
  *lines = 0;
  while (text.size() + 3 + 4 <= kMaxRegText) {
    text += "\\\r\n";
    ++*lines;
  }
  return text + "02\r\n";
}

// Milliseconds per reading of text, over at least the given time.
double readReg(const std::string& text, std::chrono::duration<double> least) {
  const auto start = clock_type::now();
  int runs = 0;
  std::chrono::duration<double> spent{};
  do {
    auto steps = ParseReg(text);
    if (!steps || steps->size() != 2 || steps->back().Value.Data != "\x01\x02") {
      std::fprintf(stderr, "the bench text does not read as its one value\n");
      std::exit(1);
    }
    ++runs;
    spent = clock_type::now() - start;
  } while (spent < least);
  return spent.count() * 1000 / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::int64_t keys = quick ? 20000 : 100000;
  auto store = std::make_shared<FakeRegStore>();
  const std::int64_t made = build(*store, keys);
  std::printf("registry tree: %lld keys, 2 values each\n", static_cast<long long>(made));
  // The first pass only warms the tree, so that neither figure pays for it.
  walk(*store);
  const double floor = walk(*store);
  std::printf("plain walk (list + values):      %10.0f keys/s\n", floor);
  std::int64_t searched = 0;
  const double names = search(store, false, &searched);
  std::printf("search, key and value names:     %10.0f keys/s (%lld keys, %.2fx the walk)\n", names,
              static_cast<long long>(searched), names / floor);
  const double all = search(store, true, &searched);
  std::printf("search, names and data:          %10.0f keys/s (%lld keys, %.2fx the walk)\n", all,
              static_cast<long long>(searched), all / floor);

  const std::chrono::duration<double> least(quick ? 0.2 : 1.0);
  std::int64_t shortLines = 0, longLines = 0;
  const std::string shortText = continuedText(16, &shortLines);
  const std::string longText = continuedText(16000, &longLines);
  const double shortMs = readReg(shortText, least);
  const double longMs = readReg(longText, least);
  std::printf(".reg text, 16-character name:    %10.2f ms (%zu bytes, %lld continued lines)\n", shortMs,
              shortText.size(), static_cast<long long>(shortLines));
  std::printf(".reg text, 16,000-character name:%10.2f ms (%zu bytes, %lld continued lines, %.2fx the short name)\n",
              longMs, longText.size(), static_cast<long long>(longLines), longMs / shortMs);
  return 0;
}
