// The support provider's branding as the gateway presents it, verified against
// the session the program joined, and the context the rest of the program shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::brand {

struct ProviderContactV1 {
  std::string Email;
  std::string Phone;
  std::string Hours;
  std::string Urgent;
};

struct ProviderAssetV1 {
  std::string MIME;
  std::string Base64;
  std::string Digest;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

// Each picture may be absent (null on the wire).
struct ProviderAssetsV1 {
  std::optional<ProviderAssetV1> Light;
  std::optional<ProviderAssetV1> Dark;
  std::optional<ProviderAssetV1> Icon;
};

// The projection as it arrives.
struct SupportProviderProjectionV1 {
  std::int64_t Version = 0;
  std::string SessionID;
  std::string ProviderID;
  std::string Revision;
  std::string DisplayName;
  ProviderContactV1 Contact;
  ProviderAssetsV1 Assets;
};

// The projection as a context keeps it.
struct ProviderProjectionV1 {
  std::int64_t Version = 0;
  std::string EndpointID;
  std::string ProviderID;
  std::string Revision;
  std::string DisplayName;
  ProviderContactV1 Contact;
  ProviderAssetsV1 Assets;
};

// One verified picture.
struct ProviderArtwork {
  std::string PNG;  // the decoded PNG file
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string Digest;  // SHA-256 of PNG, lower-case hexadecimal
};

// The verified branding of a session: a value, copied freely and never changed
// after it was built. The default (empty display name) is what the program
// holds before a handshake succeeded.
class ProviderContext {
 public:
  ProviderContext() = default;

  const std::string& DisplayName() const { return projection_.DisplayName; }
  const std::string& EndpointID() const { return projection_.EndpointID; }
  const std::string& ProviderID() const { return projection_.ProviderID; }
  const std::string& Revision() const { return projection_.Revision; }

 private:
  friend base::Result<ProviderContext> applyProviderDisplay(const ProviderProjectionV1& p);

  ProviderProjectionV1 projection_;
  std::optional<ProviderArtwork> light_;
  std::optional<ProviderArtwork> dark_;
  std::optional<ProviderArtwork> icon_;
};

// The session the projection names, with its context.
class SupportProviderContext {
 public:
  SupportProviderContext() = default;
  SupportProviderContext(std::string sessionID, ProviderContext provider)
      : sessionID_(std::move(sessionID)), provider_(std::move(provider)) {}

  const std::string& SessionID() const { return sessionID_; }
  const ProviderContext& Provider() const { return provider_; }

 private:
  std::string sessionID_;
  ProviderContext provider_;
};

// Verifies raw, the projection bytes of the brand envelope, against sessionID,
// the session the program joined. Any fault refuses the whole projection.
base::Result<SupportProviderContext> DecodeSupportProviderProjection(std::string_view sessionID, std::string_view raw);

// The revision's form and, when previous is not empty, that it is not older.
base::Result<void> ValidateProviderRevision(std::string_view revision, std::string_view previous);

// The display rules and the pictures of a decoded projection; builds the context.
base::Result<ProviderContext> applyProviderDisplay(const ProviderProjectionV1& p);

}  // namespace fernlight::brand
