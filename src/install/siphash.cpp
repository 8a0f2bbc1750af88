/*
 * Computes SipHash over bytes fed in pieces. write gathers them into 64-bit little-endian words
 * and compresses each full one; finish pads what is left and mixes out the result.
 */
#include "install/siphash.hpp"

#include <bit>

namespace lumora::install {
namespace {

struct State {
  uint64_t& v0;
  uint64_t& v1;
  uint64_t& v2;
  uint64_t& v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  State s{v0_, v1_, v2_, v3_};
  for (int i = 0; i < c_rounds_; ++i) s.round();
  v0_ ^= m;
}

void SipHasher::write(std::span<const std::byte> bytes) {
  for (std::byte b : bytes) {
    // Partial words survive between calls, so writing 3 bytes and then 5 hashes like writing 8 at
    // once.
    tail_ |= static_cast<uint64_t>(b) << (8 * ntail_);
    ++length_;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

uint64_t SipHasher::finish() const {
  // Works on a copy, so more bytes may be written afterwards. The tail holds at most 7 bytes,
  // leaving the top byte free for the length: 28 bytes leave 4 in the tail and put 0x1c on top.
  SipHasher h = *this;
  uint64_t last = h.tail_ | (h.length_ & 0xff) << 56;
  h.compress(last);
  h.v2_ ^= 0xff;
  State s{h.v0_, h.v1_, h.v2_, h.v3_};
  for (int i = 0; i < h.d_rounds_; ++i) s.round();
  return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
}

}  // namespace lumora::install
