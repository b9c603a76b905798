#include "internal/brand/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/brand/fake_png.h"
#include "internal/brand/fake_provider.h"
#include "internal/brand/provider_rules.h"
#include "internal/contract/json.h"

namespace fernlight::brand {
namespace {

constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kProvider = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

constexpr std::string_view kBadProjection = "invalid support provider projection";
constexpr std::string_view kBadRevision = "provider revision must be a canonical nonnegative signed bigint string";
constexpr std::string_view kBadName = "displayName must be nonempty, trimmed and at most 200 UTF16 units";
constexpr std::string_view kBadContact = "invalid provider contact text";

std::string q(std::string_view s) {
  std::string out;
  contract::AppendQuoted(out, s, false);
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string asset(std::string_view png, int width, int height) {
  return "{\"mime\":\"image/png\",\"base64\":" + q(base::EncodeBase64(png)) + ",\"digest\":" + q(base::Sha256Hex(png)) +
         ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
}

// A projection as JSON text; every member is given as raw JSON so that a test
// can replace one with any value.
struct projection {
  std::string version = "1";
  std::string sessionId = q(kSession);
  std::string providerId = q(kProvider);
  std::string revision = q("42");
  std::string displayName = q("Acme IT");
  std::string email = q("help@acme.example");
  std::string phone = q("+1 555 0100");
  std::string hours = q("Mon-Fri 9-17");
  std::string urgent = q("");
  std::string contact;  // replaces the four above when set
  std::string light = "null";
  std::string dark = "null";
  std::string icon = "null";
  std::string assets;  // replaces the three above when set
  std::string extra;   // members appended at the top level, with their leading comma

  std::string Text() const {
    const std::string c = contact.empty() ? "{\"email\":" + email + ",\"phone\":" + phone + ",\"hours\":" + hours +
                                                ",\"urgent\":" + urgent + "}"
                                          : contact;
    const std::string a =
        assets.empty() ? "{\"light\":" + light + ",\"dark\":" + dark + ",\"icon\":" + icon + "}" : assets;
    return "{\"version\":" + version + ",\"sessionId\":" + sessionId + ",\"providerId\":" + providerId +
           ",\"revision\":" + revision + ",\"displayName\":" + displayName + ",\"contact\":" + c + ",\"assets\":" + a +
           extra + "}";
  }
};

std::string decodeError(const projection& p, std::string_view session = kSession) {
  auto r = DecodeSupportProviderProjection(session, p.Text());
  return r ? "" : r.error().Text();
}

TEST(DecodeSupportProviderProjection, ValidProjectionGivesTheContext) {
  projection p;
  p.displayName = q("Acme <IT> & Co");
  auto r = DecodeSupportProviderProjection(kSession, p.Text());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SessionID(), kSession);
  EXPECT_EQ(r->Provider().DisplayName(), "Acme <IT> & Co");
  EXPECT_EQ(r->Provider().ProviderID(), kProvider);
  EXPECT_EQ(r->Provider().Revision(), "42");
  EXPECT_EQ(r->Provider().EndpointID(), "");
}

TEST(DecodeSupportProviderProjection, ClosedShape) {
  struct tc {
    const char* name;
    projection p;
  };
  std::vector<tc> cases;
  auto add = [&](const char* name, auto change) {
    projection p;
    change(p);
    cases.push_back({name, p});
  };
  add("extra top-level member", [](projection& p) { p.extra = ",\"x\":1"; });
  add("extra contact member",
      [](projection& p) { p.contact = R"({"email":"","phone":"","hours":"","urgent":"","x":""})"; });
  add("missing contact member", [](projection& p) { p.contact = R"({"email":"","phone":"","hours":""})"; });
  add("extra assets member", [](projection& p) { p.assets = R"({"light":null,"dark":null,"icon":null,"x":null})"; });
  add("missing assets member", [](projection& p) { p.assets = R"({"light":null,"dark":null})"; });
  add("extra asset member",
      [](projection& p) { p.light = R"({"mime":"image/png","base64":"","digest":"","width":1,"height":1,"x":0})"; });
  add("asset without height",
      [](projection& p) { p.light = R"({"mime":"image/png","base64":"","digest":"","width":1})"; });
  add("contact null", [](projection& p) { p.contact = "null"; });
  add("assets null", [](projection& p) { p.assets = "null"; });
  add("contact value a number", [](projection& p) { p.phone = "5550100"; });
  add("display name a number", [](projection& p) { p.displayName = "7"; });
  add("asset a string", [](projection& p) { p.icon = "\"none\""; });
  add("version 2", [](projection& p) { p.version = "2"; });
  add("version as a string", [](projection& p) { p.version = "\"1\""; });
  add("version 0.5", [](projection& p) { p.version = "1.5"; });
  add("upper-case session", [](projection& p) { p.sessionId = q("0F8FAD5B-D9CB-469F-A165-70867728950E"); });
  add("another session", [](projection& p) { p.sessionId = q("1f8fad5b-d9cb-469f-a165-70867728950e"); });
  add("provider id not a UUID", [](projection& p) { p.providerId = q("acme"); });
  add("upper-case provider id", [](projection& p) { p.providerId = q("7C9E6679-7425-40DE-944B-E07FC1F90AE7"); });
  add("light 600 wide",
      [](projection& p) { p.light = R"({"mime":"image/png","base64":"AA==","digest":"","width":600,"height":10})"; });
  add("width 0",
      [](projection& p) { p.light = R"({"mime":"image/png","base64":"AA==","digest":"","width":0,"height":10})"; });
  add("width 1.5",
      [](projection& p) { p.light = R"({"mime":"image/png","base64":"AA==","digest":"","width":1.5,"height":10})"; });
  add("key in another letter case", [](projection& p) { p.extra = ",\"Version\":1"; });
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.p), kBadProjection) << c.name << "\n" << c.p.Text();

  // Not JSON of the strict kind: a repeated member, trailing bytes.
  projection p;
  p.extra = ",\"version\":1";
  EXPECT_EQ(decodeError(p), kBadProjection);
  EXPECT_FALSE(DecodeSupportProviderProjection(kSession, projection().Text() + " x"));
  EXPECT_FALSE(DecodeSupportProviderProjection(kSession, ""));
  EXPECT_FALSE(DecodeSupportProviderProjection(kSession, "[]"));
}

TEST(DecodeSupportProviderProjection, NumbersAreReadByValue) {
  for (const char* v : {"1", "1.0", "1e0", "0.1e1", "10e-1"}) {
    projection p;
    p.version = v;
    EXPECT_EQ(decodeError(p), "") << v;
  }
  projection p;
  p.icon = asset(fake::PNG(2, 3), 2, 3);
  p.icon.replace(p.icon.find("\"width\":2"), 9, "\"width\":2.0");
  p.icon.replace(p.icon.find("\"height\":3"), 10, "\"height\":3e0");
  EXPECT_EQ(decodeError(p), "");
}

TEST(DecodeSupportProviderProjection, JoinedSessionMustBeALowerCaseUUID) {
  constexpr std::string_view upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  projection p;
  p.sessionId = q(upper);
  EXPECT_EQ(decodeError(p, upper), kBadProjection);
  p.sessionId = q("session-1");
  EXPECT_EQ(decodeError(p, "session-1"), kBadProjection);
  EXPECT_EQ(decodeError(projection(), ""), kBadProjection);
}

TEST(DecodeSupportProviderProjection, ProjectionOverTheSizeLimitIsRefused) {
  projection p;
  const std::string small = p.Text();
  // Blanks are allowed by the strict reader; only the size refuses this one.
  const std::string padded = small.substr(0, small.size() - 1) + std::string(131072 - small.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 131072u);
  EXPECT_TRUE(DecodeSupportProviderProjection(kSession, padded));
  EXPECT_EQ(DecodeSupportProviderProjection(kSession, padded + " ").error().Text(), kBadProjection);
}

TEST(DecodeSupportProviderProjection, Revision) {
  for (const char* ok : {"0", "7", "10", "9223372036854775807", "1000000000000000000"}) {
    projection p;
    p.revision = q(ok);
    EXPECT_EQ(decodeError(p), "") << ok;
  }
  for (const char* bad : {"00", "-1", "+1", "1.0", "9223372036854775808", "99999999999999999999", "", " 1", "1a"}) {
    projection p;
    p.revision = q(bad);
    EXPECT_EQ(decodeError(p), kBadRevision) << bad;
  }
}

TEST(ValidateProviderRevision, AgainstThePrevious) {
  EXPECT_TRUE(ValidateProviderRevision("10", "9"));
  EXPECT_TRUE(ValidateProviderRevision("10", "10"));
  EXPECT_TRUE(ValidateProviderRevision("10", ""));
  EXPECT_EQ(ValidateProviderRevision("9", "10").error().Text(), "stale provider revision");
  EXPECT_EQ(ValidateProviderRevision("11", "12").error().Text(), "stale provider revision");
  EXPECT_EQ(ValidateProviderRevision("9", "010").error().Text(), kBadRevision);
  EXPECT_EQ(ValidateProviderRevision("x", "1").error().Text(), kBadRevision);
}

TEST(DecodeSupportProviderProjection, DisplayName) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct tc {
    std::string name;
    bool ok;
  };
  const std::vector<tc> cases = {
      {repeat("a", 200), true},
      {repeat("\xC3\xA9", 200), true},  // é, one unit each
      {repeat("a", 201), false},
      {repeat(emoji, 100), true},
      {repeat(emoji, 100) + "a", false},
      {"", false},
      {" Acme", false},
      {"Acme ", false},
      {"\xC2\xA0"
       "Acme",
       false},                      // leading no-break space
      {"Acme\xEF\xBB\xBF", false},  // trailing U+FEFF
      {"Acme\xE3\x80\x80", false},  // trailing ideographic space
      {"Ac me", true},
      {"Acme\xEF\xBB\xBFIT", true},  // U+FEFF inside is only trimmed at the ends
      // Controls and bidirectional controls could make the shown text differ
      // from the checked one.
      {"Acme\tIT", false},
      {"Acme\nIT", false},
      {"\xC2\x85"
       "Acme",
       false},  // U+0085, a control though not white space
      {"Acme\xE2\x80\xAE"
       "TI",
       false},                             // right-to-left override
      {"Acme\xE2\x81\xA6IT", false},       // left-to-right isolate
      {"Acme\xE2\x80\x8FIT", false},       // right-to-left mark
      {"\xD8\xA7\xD9\x84\xD8\xB9", true},  // Arabic letters stay allowed
  };
  for (const auto& c : cases) {
    projection p;
    p.displayName = q(c.name);
    EXPECT_EQ(decodeError(p), c.ok ? "" : std::string(kBadName)) << base::Quote(c.name);
  }
}

TEST(DecodeSupportProviderProjection, ContactTexts) {
  struct tc {
    std::string projection::*field;
    std::string text;
    bool ok;
  };
  const std::vector<tc> cases = {
      {&projection::email, "", true},
      {&projection::email, "a@b.c", true},
      {&projection::email, ".first..last.@example.com", true},
      {&projection::email, "j\xC3\xBCrgen@example.com", true},
      {&projection::email, "x@123.456", true},
      {&projection::email, "x@a-b.example", true},
      {&projection::email, "a<b@example.com", false},
      {&projection::email, "a>b@example.com", false},
      {&projection::email, "a(b@example.com", false},
      {&projection::email, "a)b@example.com", false},
      {&projection::email, "a\"b@example.com", false},
      {&projection::email, "a,b@example.com", false},
      {&projection::email, "a;b@example.com", false},
      {&projection::email, "a:b@example.com", false},
      {&projection::email, "a@b@example.com", false},
      {&projection::email, "a b@example.com", false},
      {&projection::email, "ab@example.com\xC2\xA0", false},
      {&projection::email, "ab@localhost", false},
      {&projection::email, "ab@-example.com", false},
      {&projection::email, "ab@example-.com", false},
      {&projection::email, "ab@example.com.", false},
      {&projection::email, "ab@ex_ample.com", false},
      {&projection::email,
       "ab@b\xC3\xBC"
       "cher.example",
       false},
      {&projection::email, "@example.com", false},
      {&projection::email, "example.com", false},
      {&projection::email, repeat("a", 64) + "@example.com", true},
      {&projection::email, repeat("a", 65) + "@example.com", false},
      {&projection::email, "a@" + repeat("b", 63) + ".com", true},
      {&projection::email, "a@" + repeat("b", 64) + ".com", false},
      {&projection::email, repeat("a", 64) + "@" + repeat(repeat("b", 62) + ".", 2) + repeat("b", 61) + ".c", true},
      {&projection::email, repeat("a", 64) + "@" + repeat(repeat("b", 62) + ".", 2) + repeat("b", 62) + ".c", false},
      {&projection::phone, "", true},
      {&projection::phone, "12", false},
      {&projection::phone, "123", true},
      {&projection::phone, repeat("1", 40), true},
      {&projection::phone, repeat("1", 41), false},
      {&projection::phone, "\xF0\x9F\x93\x9E", false},  // one character, two units
      {&projection::phone,
       "\xF0\x9F\x93\x9E"
       "1",
       true},
      {&projection::hours, repeat("h", 120), true},
      {&projection::hours, repeat("h", 121), false},
      {&projection::urgent, repeat("u", 200), true},
      {&projection::urgent, repeat("u", 201), false},
      {&projection::urgent, "call\n555", false},
      {&projection::hours,
       "9\xE2\x80\xAE"
       "17",
       false},
      {&projection::email, "a\x01@example.com", false},
  };
  for (const auto& c : cases) {
    projection p;
    p.*c.field = q(c.text);
    EXPECT_EQ(decodeError(p), c.ok ? "" : std::string(kBadContact)) << base::Quote(c.text);
  }
}

TEST(DecodeSupportProviderProjection, Pictures) {
  const std::string light = fake::PNG(40, 10);
  const std::string dark = fake::PNG(40, 10, 2);
  const std::string icon = fake::PNG(16, 16);
  projection p;
  p.light = asset(light, 40, 10);
  p.dark = asset(dark, 40, 10);
  p.icon = asset(icon, 16, 16);
  EXPECT_EQ(decodeError(p), "");

  // The first failing picture decides, in the order light, dark, icon.
  p.icon = asset(icon, 100, 16);
  EXPECT_EQ(decodeError(p), "invalid provider artwork MIME or dimensions");
  p.dark = asset(dark, 40, 11);
  EXPECT_EQ(decodeError(p), "provider artwork must be a complete normalized RGB/RGBA8 PNG");
}

// A PNG of exactly n bytes: stored image data, topped up with empty IDAT chunks.
std::string pngOfSize(std::size_t n, int* width, int* height) {
  for (int h = 1; h <= 128; ++h) {
    for (int w = 1; w <= 512; ++w) {
      const std::size_t raw = std::size_t(h) * (std::size_t(w) * 4 + 1);
      if (raw + 200 < n) continue;
      if (raw + 60 > n) break;
      std::string png = fake::PNG(w, h, 6, 1, 0);
      if (png.size() > n || (n - png.size()) % 12 != 0) continue;
      const std::string iend = fake::Chunk("IEND", "");
      png.resize(png.size() - iend.size());
      while (png.size() + iend.size() < n) png += fake::Chunk("IDAT", "");
      *width = w;
      *height = h;
      return png + iend;
    }
  }
  return {};
}

TEST(DecodeSupportProviderProjection, CombinedArtworkLimit) {
  int w = 0, h = 0;
  const std::string a = pngOfSize(33000, &w, &h);
  ASSERT_EQ(a.size(), 33000u);
  ASSERT_TRUE(providerNormalizedPNG(a, w, h));
  projection p;
  p.light = asset(a, w, h);
  p.dark = asset(a, w, h);
  EXPECT_EQ(decodeError(p), "combined provider artwork exceeds 64KiB");

  const std::string b = pngOfSize(32768, &w, &h);
  ASSERT_EQ(b.size(), 32768u);
  p.light = asset(b, w, h);
  p.dark = asset(b, w, h);
  EXPECT_EQ(decodeError(p), "");

  // The third picture tips it over.
  p.icon = asset(fake::PNG(1, 1), 1, 1);
  EXPECT_EQ(decodeError(p), "combined provider artwork exceeds 64KiB");
}

TEST(DecodeSupportProviderProjection, EncodedSizeLimit) {
  // U+2028 takes three bytes as received and six as measured (\u2028), so the
  // measured projection is larger than the one that passed the input limit.
  projection p;
  p.light = "{\"mime\":\"image/png\",\"base64\":\"" + repeat("\xE2\x80\xA8", 40000) +
            "\",\"digest\":\"\",\"width\":1,\"height\":1}";
  ASSERT_LE(p.Text().size(), 131072u);
  EXPECT_EQ(decodeError(p), "provider JSON exceeds 128KiB");
}

TEST(ProviderJSON, MeasuredForm) {
  ProviderProjectionV1 p;
  p.Version = 1;
  p.ProviderID = "id";
  p.Revision = "3";
  p.DisplayName = "A<&>\"\\\xE2\x80\xA8";
  p.Assets.Icon = ProviderAssetV1{"image/png", "AA==", "d", 2, 3};
  EXPECT_EQ(providerJSON(p),
            R"({"version":1,"endpointId":"","providerId":"id","revision":"3","displayName":"A<&>\"\\\u2028",)"
            R"("contact":{"email":"","phone":"","hours":"","urgent":""},"assets":{"light":null,"dark":null,)"
            R"("icon":{"mime":"image/png","base64":"AA==","digest":"d","width":2,"height":3}}})");
}

TEST(ProviderWireShape, EndpointKeyWithoutIdentifierKeys) {
  projection p;
  std::string text = p.Text();
  text.replace(text.find("sessionId"), 9, "endpointId");
  auto tree = contract::ParseStrictJSON(text);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(providerWireShape(*tree, {}));
  constexpr std::string_view keys[] = {"sessionId"};
  EXPECT_FALSE(providerWireShape(*tree, keys));
}

TEST(FakeProviderContext, CarriesTheName) {
  EXPECT_EQ(FakeProviderContext("Acme IT").DisplayName(), "Acme IT");
  EXPECT_EQ(FakeProviderContext(" Acme").DisplayName(), "");
}

TEST(ProviderContext, EmptyBeforeAHandshake) {
  ProviderContext c;
  EXPECT_EQ(c.DisplayName(), "");
  EXPECT_EQ(c.ProviderID(), "");
  EXPECT_EQ(c.Revision(), "");
}

}  // namespace
}  // namespace fernlight::brand
