// SipHash with a 128-bit key, streaming. SipHash-1-3 makes the install identifier; the round
// counts are parameters so the same code is checked against SipHash-2-4 reference values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumora::install {

class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds = 1, int d_rounds = 3);
  void write(std::span<const std::byte> bytes);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  int c_rounds_, d_rounds_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  uint64_t length_ = 0;  // bytes written so far
};

}  // namespace lumora::install
