// Compares ParseStrictJSON with RapidJSON's DOM parser on two documents shaped
// like what the program reads: a gateway message and a provider projection.
// Prints the times and their ratio; never fails on speed.
//
//   strict_json_bench [--quick]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "internal/contract/json.h"

namespace {

using fernlight::contract::ParseStrictJSON;

// Deterministic input: a small linear congruential generator.
struct rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

std::string base64(rng& r, std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes / 3 * 4 + 4);
  for (std::size_t i = 0; i + 3 <= bytes; i += 3) {
    const std::uint32_t v = r.next() & 0xFFFFFF;
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  return out;
}

const char* const kNames[] = {
    "Ana Lima",        "Zo\xC3\xAB M\xC3\xBCller", "\xE6\x9D\xB1\xE4\xBA\xAC Support", "J. \\\"Jay\\\" Ortiz",
    "Fran\\u00e7oise", "Desk 7\\nNight shift"};

// Appends the parts one by one (GCC 12 warns falsely on some "literal" + string chains).
template <class... T>
void add(std::string& d, const T&... parts) {
  (d.append(parts), ...);
}

std::string name(rng& r) { return kNames[r.below(std::size(kNames))]; }

std::string hex(rng& r, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back("0123456789abcdef"[r.below(16)]);
  return out;
}

std::string decimal(rng& r) { return std::to_string(r.below(100000)) + "." + std::to_string(r.below(1000)) + "0"; }

// A message from the gateway: flat members of every kind, nested objects and
// arrays, and a few long base64 texts.
std::string gatewayMessage() {
  rng r;
  std::string d = R"({"type":"support_provider_brand","providerConnection":")" + hex(r, 32) + "\"";
  for (int i = 0; i < 40; ++i) {
    add(d, ",\"field", std::to_string(i), "\":");
    switch (i % 4) {
      case 0: add(d, "\"", name(r), " ", hex(r, 12), "\""); break;
      case 1: d += std::to_string(r.next()); break;
      case 2: d += (r.below(2) ? "true" : "false"); break;
      default: d += decimal(r); break;
    }
  }
  d += R"(,"session":{"id":")" + hex(r, 24) + R"(","technician":")" + name(r) +
       R"(","limits":{"maxFileBytes":1073741824,"reconnectSeconds":120,"audio":true},"tags":["a","b","c"]})";
  d += ",\"participants\":[";
  for (int i = 0; i < 60; ++i) {
    if (i) d += ",";
    d += R"({"id":"operator:)" + hex(r, 8) + R"(","name":")" + name(r) + R"(","role":"technician","since":)" +
         std::to_string(1700000000 + r.below(1000000)) + R"(,"input":)" + (r.below(2) ? "true" : "false") +
         R"(,"quality":[)" + std::to_string(r.below(100)) + "," + decimal(r) + "]}";
  }
  d += "]";
  d += ",\"projection\":{\"revision\":7,\"artwork\":{";
  const std::size_t sizes[] = {16000, 16000, 4000};
  const char* keys[] = {"light", "dark", "icon"};
  for (int i = 0; i < 3; ++i) {
    if (i) d += ",";
    d += std::string("\"") + keys[i] + "\":{\"png\":\"" + base64(r, sizes[i] * 3 / 4) + "\",\"sha256\":\"" +
         hex(r, 64) + "\"}";
  }
  d += "}}";
  while (d.size() < 60 * 1024 - 64) d += ",\"pad" + std::to_string(d.size()) + "\":\"" + hex(r, 40) + "\"";
  d += "}";
  return d;
}

// A provider projection: nested objects, arrays of records, long base64
// artwork and numbers whose text must stay exact.
std::string providerProjection() {
  rng r;
  r.s ^= 0x1234;
  std::string d = R"({"schema":"provider-branding-v1","providerId":")" + hex(r, 32) +
                  R"(","revision":12,"displayName":")" + name(r) + R"(","contact":{"email":"help@example.test",)" +
                  R"("phone":"+49 30 1234567","web":"https://example.test/support"},"scale":1.50,"opacity":0.875,)" +
                  R"("offices":[)";
  for (int i = 0; i < 80; ++i) {
    if (i) d += ",";
    d += R"({"city":")" + name(r) + R"(","lat":52.520008,"lon":13.404954,"open":[)" + std::to_string(r.below(24)) +
         "," + std::to_string(r.below(24)) + R"(],"staff":)" + std::to_string(r.below(500)) + R"(,"remote":)" +
         (r.below(2) ? "true" : "false") + R"(,"note":null,"ratio":1E-3})";
  }
  d += R"(],"palette":{"light":{"accent":"#3366ff","text":"#101010"},"dark":{"accent":"#99bbff","text":"#f0f0f0"}},)";
  d += "\"artwork\":[";
  for (int i = 0; i < 4; ++i) {
    if (i) d += ",";
    d += R"({"kind":"logo)" + std::to_string(i) + R"(","width":)" + std::to_string(64 << i) + R"(,"height":)" +
         std::to_string(64 << i) + R"(,"sha256":")" + hex(r, 64) + R"(","png":")" + base64(r, 18000) + "\"}";
  }
  d += "]";
  while (d.size() < 128 * 1024 - 64)
    d += ",\"x" + std::to_string(d.size()) + "\":[" + decimal(r) + ",\"" + hex(r, 30) + "\"]";
  d += "}";
  return d;
}

// Nanoseconds per call of f: the best mean over a few rounds within budget.
template <class F>
double measure(F&& f, std::chrono::duration<double> budget) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) f();  // warm up caches and the allocator
  double best = 1e300;
  const auto round = budget / 5;
  for (int k = 0; k < 5; ++k) {
    const auto start = clock::now();
    long n = 0;
    std::chrono::duration<double> spent{};
    do {
      for (int i = 0; i < 8; ++i) f();
      n += 8;
      spent = clock::now() - start;
    } while (spent < round);
    best = std::min(best, spent.count() * 1e9 / double(n));
  }
  return best;
}

volatile std::size_t sink = 0;  // keeps the work from being optimised away

bool bench(const char* label, const std::string& doc, std::chrono::duration<double> budget) {
  auto ours = ParseStrictJSON(doc);
  if (!ours) {
    std::printf("%s: ParseStrictJSON refused the document: %s\n", label, ours.error().Text().c_str());
    return false;
  }
  {
    rapidjson::Document check;
    check.Parse(doc.data(), doc.size());
    if (check.HasParseError()) {
      std::printf("%s: RapidJSON refused the document\n", label);
      return false;
    }
  }
  const double tOurs = measure(
      [&] {
        auto v = ParseStrictJSON(doc);
        sink = sink + v->Members().size();
      },
      budget);
  const double tRapid = measure(
      [&] {
        rapidjson::Document d;
        d.Parse(doc.data(), doc.size());
        sink = sink + d.MemberCount();
      },
      budget);
  const double mb = double(doc.size()) / (1024.0 * 1024.0);
  std::printf(
      "%-22s %7zu bytes  ParseStrictJSON %8.1f us (%6.0f MiB/s)  RapidJSON %8.1f us (%6.0f MiB/s)  ratio %.2f\n", label,
      doc.size(), tOurs / 1000, mb / (tOurs / 1e9), tRapid / 1000, mb / (tRapid / 1e9), tOurs / tRapid);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::chrono::duration<double> budget(quick ? 0.2 : 2.0);
  bench("gateway message", gatewayMessage(), budget);
  bench("provider projection", providerProjection(), budget);
  std::printf("(ratio = ParseStrictJSON time / RapidJSON time; goal: 2.00 or less)\n");
  return 0;
}
