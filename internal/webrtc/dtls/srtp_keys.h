// What the DTLS handshake hands to SRTP: the protection profile both ends agreed
// on and the keying material exported for it, split per direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fernlight::webrtc {

// Which end of the DTLS handshake we are. We answer with a=setup:active, which
// makes us the client; the server role serves tests and a peer that asks for it.
enum class DtlsRole { kClient, kServer };

// The use_srtp profiles we offer, with their protection profile numbers.
enum class SrtpProfile : std::uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,  // SRTP_AES128_CM_SHA1_80
  kAeadAes128Gcm = 0x0007,        // SRTP_AEAD_AES_128_GCM
};

// "SRTP_AEAD_AES_128_GCM" / "SRTP_AES128_CM_SHA1_80".
std::string_view SrtpProfileName(SrtpProfile profile);
// Master key and master salt lengths of a profile (16 and 12 for GCM, 16 and 14
// for AES-CM).
std::size_t SrtpKeyLength(SrtpProfile profile);
std::size_t SrtpSaltLength(SrtpProfile profile);

// The exported keying material, in the order it comes out of the exporter:
// client key, server key, client salt, server salt. The client protects what it
// sends with the client key and salt, the server with the server's.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
  std::vector<std::uint8_t> client_key;
  std::vector<std::uint8_t> server_key;
  std::vector<std::uint8_t> client_salt;
  std::vector<std::uint8_t> server_salt;

  friend bool operator==(const SrtpKeys&, const SrtpKeys&) = default;
};

}  // namespace fernlight::webrtc
