// Apart from the built page, so that the build step making the page names its
// sources with this very code.
#include "internal/base/base64.h"
#include "internal/base/sha256.h"
#include "internal/chatpage/chatpage.h"

namespace fernlight::chatpage {

std::string SourceHash(std::string_view text) {
  return "'sha256-" + base::EncodeBase64(base::Sha256Digest(text)) + "'";
}

}  // namespace fernlight::chatpage
