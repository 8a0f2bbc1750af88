// Minisign signatures, checked with libsodium: the legacy "Ed" form (Ed25519 over the file) and
// the pre-hashed "ED" form (Ed25519 over the file's BLAKE2b-512 digest), each with its global
// signature over the trusted comment. Every failure is an error; nothing is accepted by default.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace lumora::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The text of a minisign .pub file (an untrusted comment line, then the key line), or the key
// line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The updater's setting: the Base64 of a whole .pub file.
std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64);

// Verifies `data` against the text of a .minisig file. Succeeds only when the signature's key id
// is the key's, the signature over the data verifies, and the global signature over the
// signature and the trusted comment verifies.
std::expected<void, std::string> verify(std::string_view data, std::string_view minisig_text,
                                        const PublicKey& key);

using Blake2b = std::array<std::uint8_t, 64>;  // BLAKE2b-512, the pre-hashed form's digest
using LoadFile = std::function<std::expected<std::string, std::string>()>;

// The same check for a file that was streamed to disk: `digest` (BLAKE2b-512 of the file, taken
// as it was written) serves the pre-hashed form. The legacy form signs the bytes themselves;
// `load` reads them, and is called only once the global signature has verified, so only a
// signature made with this key brings a file into memory.
std::expected<void, std::string> verify_digest(const Blake2b& digest, const LoadFile& load,
                                               std::string_view minisig_text,
                                               const PublicKey& key);

// Standard Base64 (with padding) of `bytes`, and back; nullopt-like error on anything else.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace lumora::update
