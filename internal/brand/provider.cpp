#include "internal/brand/provider.h"

#include <array>
#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/brand/provider_rules.h"
#include "internal/contract/json.h"

namespace fernlight::brand {
namespace {

constexpr std::size_t kMaxProjectionBytes = 131072;
constexpr std::size_t kMaxArtworkTotal = 65536;
constexpr std::size_t kMaxDisplayName = 200;

const base::Error& errProjection() {
  static const base::Error e = base::NewError("invalid support provider projection");
  return e;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool matchUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

bool matchRevision(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

bool matchDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isHex(c)) return false;
  }
  return true;
}

bool matchLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || !isAlnum(l.front()) || !isAlnum(l.back())) return false;
  for (char c : l) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool matchEmailDomain(std::string_view s) {
  std::size_t labels = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    if (!matchLabel(s.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

}  // namespace

const providerPattern providerUUID{"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", matchUUID};
const providerPattern providerRevision{"^(0|[1-9][0-9]*)$", matchRevision};
const providerPattern providerDigest{"^[0-9a-f]{64}$", matchDigest};
const providerPattern providerEmailDomain{
    "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$", matchEmailDomain};

bool providerSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000 || r == 0xFEFF;
}

bool providerHidden(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool providerShowable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s, i);
    if (providerHidden(d.rune)) return false;
    i += d.size;
  }
  return true;
}

std::optional<std::size_t> providerText(std::string_view s) {
  if (!base::ValidUTF8(s)) return std::nullopt;
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s, i);
    units += d.rune > 0xFFFF ? 2 : 1;
    i += d.size;
  }
  return units;
}

bool providerEmail(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s, i);
    if (providerSpace(d.rune)) return false;
    i += d.size;
  }
  const std::size_t at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at);
  const auto localUnits = providerText(local);
  if (local.empty() || !localUnits || *localUnits > 64) return false;
  if (local.find_first_of("<>()\",;:") != std::string_view::npos) return false;
  return providerEmailDomain.Match(s.substr(at + 1));
}

bool providerClosedObject(const contract::Value& v, std::span<const std::string_view> keys) {
  if (!v.IsObject() || v.Members().size() != keys.size()) return false;
  // The strict reader has refused repeated keys, so equal counts and every key
  // found means exactly these keys.
  for (std::string_view k : keys) {
    if (!v.Find(k)) return false;
  }
  return true;
}

std::optional<std::int64_t> providerWireInteger(const contract::Value& v, std::int64_t max) {
  if (!v.IsNumber()) return std::nullopt;
  const std::string& t = v.Text();
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  if (!(d >= 1 && d <= static_cast<double>(max)) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

namespace {

constexpr std::array<std::string_view, 4> kContactKeys{"email", "phone", "hours", "urgent"};
constexpr std::array<std::string_view, 3> kAssetsKeys{"light", "dark", "icon"};
constexpr std::array<std::string_view, 5> kAssetKeys{"mime", "base64", "digest", "width", "height"};
constexpr std::int64_t kShapeMaxSide = 512;

bool readText(const contract::Value& obj, std::string_view key, std::string* out) {
  const contract::Value* v = obj.Find(key);
  if (!v || !v->IsString()) return false;
  *out = v->Text();
  return true;
}

bool readAsset(const contract::Value& v, std::optional<ProviderAssetV1>* out) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  if (!providerClosedObject(v, kAssetKeys)) return false;
  ProviderAssetV1 a;
  if (!readText(v, "mime", &a.MIME) || !readText(v, "base64", &a.Base64) || !readText(v, "digest", &a.Digest)) {
    return false;
  }
  const auto w = providerWireInteger(*v.Find("width"), kShapeMaxSide);
  const auto h = providerWireInteger(*v.Find("height"), kShapeMaxSide);
  if (!w || !h) return false;
  a.Width = *w;
  a.Height = *h;
  *out = std::move(a);
  return true;
}

}  // namespace

base::Result<SupportProviderProjectionV1> providerWireShape(const contract::Value& tree,
                                                            std::span<const std::string_view> idKeys) {
  std::vector<std::string_view> keys{"version"};
  if (idKeys.empty()) {
    keys.push_back("endpointId");
  } else {
    keys.insert(keys.end(), idKeys.begin(), idKeys.end());
  }
  keys.insert(keys.end(), {"providerId", "revision", "displayName", "contact", "assets"});
  if (!providerClosedObject(tree, keys)) return base::Fail(errProjection());

  SupportProviderProjectionV1 p;
  const auto version = providerWireInteger(*tree.Find("version"), 1);
  if (!version) return base::Fail(errProjection());
  p.Version = *version;
  for (std::size_t i = 1; i < keys.size() - 5; ++i) {
    std::string id;
    if (!readText(tree, keys[i], &id)) return base::Fail(errProjection());
    if (i == 1) p.SessionID = std::move(id);
  }
  if (!readText(tree, "providerId", &p.ProviderID) || !readText(tree, "revision", &p.Revision) ||
      !readText(tree, "displayName", &p.DisplayName)) {
    return base::Fail(errProjection());
  }
  const contract::Value& contact = *tree.Find("contact");
  if (!providerClosedObject(contact, kContactKeys) || !readText(contact, "email", &p.Contact.Email) ||
      !readText(contact, "phone", &p.Contact.Phone) || !readText(contact, "hours", &p.Contact.Hours) ||
      !readText(contact, "urgent", &p.Contact.Urgent)) {
    return base::Fail(errProjection());
  }
  const contract::Value& assets = *tree.Find("assets");
  if (!providerClosedObject(assets, kAssetsKeys) || !readAsset(*assets.Find("light"), &p.Assets.Light) ||
      !readAsset(*assets.Find("dark"), &p.Assets.Dark) || !readAsset(*assets.Find("icon"), &p.Assets.Icon)) {
    return base::Fail(errProjection());
  }
  return p;
}

std::string providerJSON(const ProviderProjectionV1& p) {
  // Written as the size rule measures it: record order, <, > and & as they are.
  contract::Writer w({.escape_html = false});
  w.BeginObject();
  w.Key("version").Int(p.Version);
  w.Key("endpointId").String(p.EndpointID);
  w.Key("providerId").String(p.ProviderID);
  w.Key("revision").String(p.Revision);
  w.Key("displayName").String(p.DisplayName);
  w.Key("contact").BeginObject();
  w.Key("email").String(p.Contact.Email);
  w.Key("phone").String(p.Contact.Phone);
  w.Key("hours").String(p.Contact.Hours);
  w.Key("urgent").String(p.Contact.Urgent);
  w.EndObject();
  w.Key("assets").BeginObject();
  for (auto [key, asset] :
       {std::pair{"light", &p.Assets.Light}, std::pair{"dark", &p.Assets.Dark}, std::pair{"icon", &p.Assets.Icon}}) {
    w.Key(key);
    if (!*asset) {
      w.Null();
      continue;
    }
    const ProviderAssetV1& a = **asset;
    w.BeginObject();
    w.Key("mime").String(a.MIME);
    w.Key("base64").String(a.Base64);
    w.Key("digest").String(a.Digest);
    w.Key("width").Int(a.Width);
    w.Key("height").Int(a.Height);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

base::Result<void> ValidateProviderRevision(std::string_view revision, std::string_view previous) {
  static const base::Error errForm =
      base::NewError("provider revision must be a canonical nonnegative signed bigint string");
  static const base::Error errStale = base::NewError("stale provider revision");
  constexpr std::string_view kMax = "9223372036854775807";
  auto canonical = [&](std::string_view r) {
    // The length test comes first: it bounds the pattern's work.
    return r.size() <= kMax.size() && providerRevision.Match(r) && (r.size() < kMax.size() || r <= kMax);
  };
  if (!canonical(revision) || (!previous.empty() && !canonical(previous))) return base::Fail(errForm);
  if (!previous.empty() &&
      (revision.size() < previous.size() || (revision.size() == previous.size() && revision < previous))) {
    return base::Fail(errStale);
  }
  return {};
}

base::Result<ProviderContext> applyProviderDisplay(const ProviderProjectionV1& p) {
  static const base::Error errName =
      base::NewError("displayName must be nonempty, trimmed and at most 200 UTF16 units");
  static const base::Error errContact = base::NewError("invalid provider contact text");
  static const base::Error errSize = base::NewError("provider JSON exceeds 128KiB");
  static const base::Error errTotal = base::NewError("combined provider artwork exceeds 64KiB");

  if (auto ok = ValidateProviderRevision(p.Revision, ""); !ok) return base::Fail(ok.error());

  const auto nameUnits = providerText(p.DisplayName);
  if (!nameUnits || *nameUnits > kMaxDisplayName || p.DisplayName.empty() || !providerShowable(p.DisplayName)) {
    return base::Fail(errName);
  }
  const auto first = base::DecodeRune(p.DisplayName, 0);
  std::size_t lastAt = p.DisplayName.size() - 1;
  while (lastAt > 0 && (static_cast<unsigned char>(p.DisplayName[lastAt]) & 0xC0) == 0x80) --lastAt;
  const auto last = base::DecodeRune(p.DisplayName, lastAt);
  if (providerSpace(first.rune) || providerSpace(last.rune)) return base::Fail(errName);

  auto within = [](std::string_view text, std::size_t lo, std::size_t hi) {
    const auto units = providerText(text);
    return units && providerShowable(text) && (*units == 0 || (*units >= lo && *units <= hi));
  };
  const ProviderContactV1& c = p.Contact;
  if (!within(c.Email, 0, 254) || !providerEmail(c.Email) || !within(c.Phone, 3, 40) || !within(c.Hours, 0, 120) ||
      !within(c.Urgent, 0, 200)) {
    return base::Fail(errContact);
  }

  if (providerJSON(p).size() > kMaxProjectionBytes) return base::Fail(errSize);

  ProviderContext ctx;
  std::size_t total = 0;
  for (auto [asset, out, isIcon] :
       {std::tuple{&p.Assets.Light, &ctx.light_, false}, std::tuple{&p.Assets.Dark, &ctx.dark_, false},
        std::tuple{&p.Assets.Icon, &ctx.icon_, true}}) {
    if (!*asset) continue;
    const ProviderAssetV1& a = **asset;
    auto art = validateProviderArtwork(a.MIME, a.Base64, a.Digest, a.Width, a.Height, isIcon);
    if (!art) return base::Fail(art.error());
    total += art->PNG.size();
    if (total > kMaxArtworkTotal) return base::Fail(errTotal);
    *out = std::move(*art);
  }
  ctx.projection_ = p;
  ctx.projection_.Assets = {};
  return ctx;
}

base::Result<SupportProviderContext> DecodeSupportProviderProjection(std::string_view sessionID, std::string_view raw) {
  if (raw.size() > kMaxProjectionBytes) return base::Fail(errProjection());
  auto tree = contract::ParseStrictJSON(raw);
  if (!tree) return base::Fail(errProjection());
  static constexpr std::array<std::string_view, 1> kIDKeys{"sessionId"};
  auto wire = providerWireShape(*tree, kIDKeys);
  if (!wire) return base::Fail(wire.error());
  if (wire->Version != 1 || !providerUUID.Match(sessionID) || wire->SessionID != sessionID ||
      !providerUUID.Match(wire->ProviderID)) {
    return base::Fail(errProjection());
  }
  ProviderProjectionV1 p;
  p.Version = 1;
  p.ProviderID = std::move(wire->ProviderID);
  p.Revision = std::move(wire->Revision);
  p.DisplayName = std::move(wire->DisplayName);
  p.Contact = std::move(wire->Contact);
  p.Assets = std::move(wire->Assets);
  auto ctx = applyProviderDisplay(p);
  if (!ctx) return base::Fail(ctx.error());
  return SupportProviderContext(std::move(wire->SessionID), std::move(*ctx));
}

}  // namespace fernlight::brand
