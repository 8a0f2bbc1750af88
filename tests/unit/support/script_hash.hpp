// A CSP source for an inline script, computed here independently of the asset compiler:
// 'sha256-<base64 of the SHA-256 of its text>'.
#pragma once

#include <sodium.h>

#include <string>

namespace lumora::testing {

inline std::string sha256_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace lumora::testing
