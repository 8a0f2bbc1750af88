// parse_timestamp on any bytes: never crashes or overflows, and whatever it reads it reads again
// the same from the canonical form that format_timestamp writes.
//   build-fuzz/fuzz/fuzz_parse_timestamp -max_total_time=60 fuzz/corpus/timestamp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "offline/timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seconds = lumora::offline::parse_timestamp(text);
  if (!seconds) return 0;
  constexpr std::int64_t kYearZero = -62167219200;  // earlier years are written with a sign
  if (*seconds >= kYearZero) {
    const auto again =
        lumora::offline::parse_timestamp(lumora::offline::format_timestamp(*seconds));
    if (again != seconds) std::abort();
  }
  // More surrounding white space changes nothing.
  std::string padded = " \t";
  padded.append(text);
  padded += "\xE3\x80\x80\n";
  if (lumora::offline::parse_timestamp(padded) != seconds) std::abort();
  return 0;
}
