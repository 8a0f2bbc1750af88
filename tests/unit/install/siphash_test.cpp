/*
 * Checks SipHasher against a published value, against libsodium's SipHash-2-4, and against itself
 * when the input arrives in pieces. The round counts used by default must give another result than
 * 2 and 4.
 */
#include "install/siphash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace lumora::install {
namespace {

std::vector<std::byte> counting_bytes(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i);
  return v;
}

// The key bytes 00 to 0f read as two little-endian words: 00 is the lowest byte of kK0 and 07 its
// highest. The libsodium test builds the same key byte by byte.
constexpr uint64_t kK0 = 0x0706050403020100ULL, kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, ReferenceValueOfTheSipHashPaper) {
  SipHasher h(kK0, kK1, 2, 4);
  h.write(counting_bytes(15));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
}

// The round counts are the only difference between the variants, so the shared code is checked
// against an independent SipHash-2-4 for every tail length.
TEST(SipHash, TwoFourAgreesWithLibsodiumForEveryLength) {
  unsigned char key[crypto_shorthash_KEYBYTES];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  // Lengths 0 to 63 meet each tail of 0 to 7 bytes eight times.
  for (std::size_t n = 0; n < 64; ++n) {
    auto msg = counting_bytes(n);
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(msg.data()), n, key);
    uint64_t want = 0;
    // libsodium stores the hash little-endian, so going from byte 7 down leaves out[0] in the
    // lowest place.
    for (int i = 7; i >= 0; --i) want = want << 8 | out[i];
    SipHasher h(kK0, kK1, 2, 4);
    h.write(msg);
    EXPECT_EQ(h.finish(), want) << n;
  }
}

TEST(SipHash, PiecewiseWritesEqualOneWrite) {
  auto msg = counting_bytes(28);
  SipHasher whole(1, 2), parts(1, 2);
  whole.write(msg);
  std::span<const std::byte> s(msg);
  parts.write(s.subspan(0, 3));
  // This piece covers bytes 3 to 10 and so crosses an 8-byte word boundary; the last one starts in
  // the middle of a word.
  parts.write(s.subspan(3, 8));
  parts.write(s.subspan(11));
  EXPECT_EQ(whole.finish(), parts.finish());
  SipHasher one_three(kK0, kK1), two_four(kK0, kK1, 2, 4);
  one_three.write(msg);
  two_four.write(msg);
  EXPECT_NE(one_three.finish(), two_four.finish());
}

}  // namespace
}  // namespace lumora::install
