/*
 * Builds the desktop info answer around an identifier kept in install.json. desktop_install_info
 * first asks stored_install_id for an acceptable identifier; failing that, make_install_id hashes
 * the time and process id with a per-thread random key, and the result is written back unless the
 * existing file must be kept. Failed writes do not fail the call, but a missing data folder path
 * does.
 */
#include "install/install_info.hpp"

#include <array>
#include <cstdio>
#include <random>

#include "config/build_settings.hpp"
#include "config/build_version.hpp"
#include "install/siphash.hpp"
#include "sys/files.hpp"

namespace lumora::install {
namespace {

constexpr std::string_view kFileName = "install.json";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Drawn once per thread; each further hasher on the thread uses the first half plus one.
struct ThreadKey {
  uint64_t k0, k1;
  ThreadKey() {
    std::random_device rd;
    auto draw = [&] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
    k0 = draw();
    k1 = draw();
  }
};

// The hasher copies the key before k0 is raised, so successive hashers on one thread get k0, k0 +
// 1 and so on, with k1 unchanged. Being thread_local, the key needs no lock.
SipHasher next_hasher() {
  thread_local ThreadKey key;
  SipHasher h(key.k0, key.k1, 1, 3);
  ++key.k0;
  return h;
}

template <std::size_t N>
void put_le(std::array<std::byte, N>& out, std::size_t at, uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<std::byte>(value >> (8 * i));
}

struct StoredId {
  std::optional<std::string> id;
  bool keep_file = false;  // the file may hold an identifier this build cannot read
};

StoredId stored_install_id(const std::filesystem::path& file) {
  auto text = sys::read_file(file);
  if (!text) return {};
  auto doc = read_json(*text, kFileMaxDepth);
  // Only a file nested too deeply is protected from overwriting. Malformed text, a non-object or
  // an unacceptable identifier leaves keep_file false, so the caller replaces the file.
  if (!doc) return {std::nullopt, doc.error() == JsonError::TooDeep};
  if (!doc->is_object()) return {};
  const Json* id = doc->as_object().if_contains("install_id");
  if (!id || !accepts_install_id(*id)) return {};
  return {std::string(id->as_string())};
}

}  // namespace

bool accepts_install_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.as_string();
  if (s.size() != 32) return false;
  for (char c : s)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::string make_install_id(std::chrono::system_clock::time_point now, uint32_t pid) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  uint64_t ns_low = ns > 0 ? static_cast<uint64_t>(ns) : 0;  // before 1970 counts as 0
  std::string id;
  for (uint64_t index = 0; index < 2; ++index) {
    // 28 bytes: index at 0, time at 8, zeros from 16 to 23, process id at 24. The fixed
    // little-endian layout makes the hash input independent of the machine's byte order.
    std::array<std::byte, 8 + 16 + 4> input{};
    put_le(input, 0, index, 8);
    put_le(input, 8, ns_low, 8);  // the upper 64 bits of the 128-bit count stay 0
    put_le(input, 24, pid, 4);
    SipHasher h = next_hasher();
    h.write(input);
    char hex[17];
    // Zero padding keeps each half at 16 digits; without it a small hash would shorten the
    // identifier and accepts_install_id would reject it on the next read. The 17th char holds the
    // terminator.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
    id += hex;
  }
  return id;
}

CommandResult desktop_install_info(platform::Platform& platform) {
  auto dir = platform.data_dir(build::kAppId);
  if (!dir) return std::unexpected(dir.error());
  const auto file = *dir / kFileName;

  bool first_launch = false;
  auto [id, keep_file] = stored_install_id(file);
  if (!id) {
    id = make_install_id(platform.now(), sys::current_process_id());
    first_launch = true;
    // Best effort: a failure only means the next call makes another identifier.
    (void)sys::create_directories(*dir);
    json::object stored;
    stored["install_id"] = *id;
    // When the file is kept, the new identifier is only returned, so the next call finds none
    // again and reports first_launch as true once more.
    if (!keep_file) (void)sys::replace_file(file, *dir / "install.json.tmp", to_canonical(stored));
  }

  json::object info;
  info["first_launch"] = first_launch;
  info["install_id"] = *id;
  info["os"] = std::string(build::kPlatformName) + " " + std::string(build::kArch);
  info["platform"] = build::kPlatformName;
  info["version"] = build::kVersion;
  return Json(std::move(info));
}

}  // namespace lumora::install
