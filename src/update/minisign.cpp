/*
 * Checks minisign signatures with libsodium and reads the keys and Base64 they come in. Both
 * public checks first pass the signature text through read_signature, which settles its form, key
 * id and trusted comment, and then give check_message the bytes that were signed: the file itself
 * or its BLAKE2b digest, as the signature's algorithm says. verify has the whole file in memory,
 * while verify_digest starts from a digest and loads the file only if the signature needs it. The
 * key comes from parse_public_key, directly or through the Base64-wrapped setting.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumora::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The final space is part of the prefix: what follows it is taken as the signed comment, byte for
// byte.
constexpr std::string_view kTrusted = "trusted comment: ";
// Minisign itself refuses trusted comments longer than this; so do we.
constexpr std::size_t kMaxComment = 1024;

bool sodium_ready() {
  // The static runs sodium_init once, on first use, even with several threads; a failure is
  // remembered and not retried. A negative result is failure, 1 means it was already initialised.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits on '\n', dropping one '\r' before it; the last line may lack its '\n'.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. A final '\n' adds no empty line, but
  // blank lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `size` counts decoded bytes. The callers copy from fixed offsets without further checks and rely
// on this exact length.
std::expected<std::string, std::string> decode_exact(std::string_view line, std::size_t size,
                                                     const char* what) {
  auto bytes = base64_decode(trim(line));
  if (!bytes) return std::unexpected(std::string(what) + " is not valid Base64");
  if (bytes->size() != size) return std::unexpected(std::string(what) + " has the wrong length");
  return bytes;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium gives includes the closing NUL: 3 bytes need 5 characters of room, of
  // which 4 are text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("libsodium could not start");
  // Room for three bytes per four characters, plus three for a last incomplete group: 100
  // characters get 78 bytes, and a 74-byte signature fits.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and can still succeed, so
  // the end is compared with the text's own. No characters are set to be skipped: a space or line
  // break fails the decoding, which is why callers trim first.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("not valid Base64");
  }
  out.resize(size);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  // The comment line is optional; a bare key line is accepted too.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected("the public key is not a minisign public key");
  // Two bytes of algorithm, eight of key id, then the 32-byte key; the copies below start at 2 and
  // 10 accordingly.
  auto bytes = decode_exact(lines[0], 2 + 8 + 32, "the public key");
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->compare(0, 2, "Ed") != 0) return std::unexpected("the public key is not Ed25519");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64) {
  // Two layers of Base64: this one wraps the whole key text, and the key line inside is decoded
  // again by parse_public_key.
  auto text = base64_decode(trim(base64));
  if (!text) return std::unexpected("the updater public key is not valid Base64");
  return parse_public_key(*text);
}

namespace {

struct Signature {
  bool prehashed = false;
  std::string bytes;  // algorithm, key id, then the 64-byte signature
  // Valid only once `bytes` holds the full 74 bytes. The pointer is worked out on each call, so it
  // stays right after the struct is moved.
  const unsigned char* ed25519() const {
    return reinterpret_cast<const unsigned char*>(bytes.data() + 10);
  }
};

// Reads the .minisig text and checks everything that does not need the file: the form, the key
// id, and the global signature over the signature and the trusted comment. Checking that first
// means the file itself is looked at only for a signature this key really made.
std::expected<Signature, std::string> read_signature(std::string_view minisig_text,
                                                     const PublicKey& key) {
  if (!sodium_ready()) return std::unexpected("libsodium could not start");
  auto lines = split_lines(minisig_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signature is not a minisign signature");
  }
  auto sig = decode_exact(lines[1], 2 + 8 + 64, "the signature");
  if (!sig) return std::unexpected(sig.error());
  // Not trimmed, unlike the Base64 lines: the global signature covers the comment exactly, and a
  // changed space would make it fail.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  if (comment.size() > kMaxComment) return std::unexpected("the trusted comment is too long");
  auto global = decode_exact(lines[3], 64, "the global signature");
  if (!global) return std::unexpected(global.error());

  Signature out;
  // Only the second letter's case differs: "ED" signs the file's digest, "Ed" the file's own
  // bytes.
  out.prehashed = sig->compare(0, 2, "ED") == 0;
  if (!out.prehashed && sig->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the signature algorithm is not supported");
  }
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("the signature was made with another key");
  }
  out.bytes = std::move(*sig);
  // The global signature covers the 64 signature bytes and then the comment, without the algorithm
  // and key id: a 20-byte comment makes an 84-byte message. `out.bytes` must be filled before
  // this, since ed25519() reads from it.
  std::string signed_comment(reinterpret_cast<const char*>(out.ed25519()), 64);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("the trusted comment's signature does not match");
  }
  return out;
}

// The caller picks the message by `prehashed`; the wrong choice shows up only as a signature that
// does not match.
std::expected<void, std::string> check_message(const Signature& sig, const unsigned char* message,
                                               std::size_t size, const PublicKey& key) {
  if (crypto_sign_verify_detached(sig.ed25519(), message, size, key.key.data()) != 0) {
    return std::unexpected("the signature does not match the file");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> verify(std::string_view data, std::string_view minisig_text,
                                        const PublicKey& key) {
  auto sig = read_signature(minisig_text, key);
  if (!sig) return std::unexpected(sig.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig->prehashed) return check_message(*sig, bytes, data.size(), key);
  Blake2b digest;
  // No key is passed: a keyed hash would give another digest than the one signed.
  crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
  return check_message(*sig, digest.data(), digest.size(), key);
}

std::expected<void, std::string> verify_digest(const Blake2b& digest, const LoadFile& load,
                                               std::string_view minisig_text,
                                               const PublicKey& key) {
  auto sig = read_signature(minisig_text, key);
  if (!sig) return std::unexpected(sig.error());
  // `digest` must be the unkeyed BLAKE2b of the same file that `load` returns. On this path `load`
  // is not called, so the file need not be held in memory.
  if (sig->prehashed) return check_message(*sig, digest.data(), digest.size(), key);
  auto data = load();
  if (!data) return std::unexpected(data.error());
  return check_message(*sig, reinterpret_cast<const unsigned char*>(data->data()), data->size(),
                       key);
}

}  // namespace lumora::update
