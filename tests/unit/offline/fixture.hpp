// A fake platform rooted in a fresh temporary directory, with helpers to plant and read the
// offline files directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "core/json.hpp"
#include "backends/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "sys/files.hpp"

namespace lumora::offline::testing {

// 2025-01-01T00:00:00Z
inline constexpr std::int64_t kNewYear2025 = 1735689600;

// The ids of a queue's records, in order.
inline std::vector<std::string> ids_in(const Json& queue) {
  std::vector<std::string> ids;
  for (const auto& r : queue.as_array()) ids.emplace_back(r.at("id").as_string());
  return ids;
}

inline std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Each test gets its own folder and a clock that starts at kNewYear2025. The helpers go straight
// to disk, past the offline commands, so dir() has to name the same folder the commands work out
// from platform.root; otherwise planted files would go unseen.
class OfflineTest : public ::testing::Test {
 public:
  OfflineTest() {
    platform.root = tmp.path();
    set_clock(kNewYear2025);
  }

  void set_clock(std::int64_t seconds) { platform.clock = at(seconds); }

  std::filesystem::path dir() const {
    return tmp.path() / "data" / std::string(build::kAppId) / "offline";
  }
  std::filesystem::path file(std::string_view name) const { return dir() / name; }

  // Makes the folder first, so it also works right after a test has removed it. Binary mode keeps
  // damaged bytes as given, and the unnamed stream closes at the end of the statement, before
  // anything reads the file.
  void plant(std::string_view name, std::string_view text) {
    std::filesystem::create_directories(dir());
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::optional<std::string> bytes(std::string_view name) const {
    return sys::read_file(file(name));
  }
  // A missing or unparseable file is recorded as a failure and comes back as null, since a
  // function that returns a value cannot use ASSERT. kFileMaxDepth lets deeply nested files
  // through.
  Json parsed(std::string_view name) const {
    auto text = bytes(name);
    EXPECT_TRUE(text) << name << " missing";
    auto value = text ? parse_json(*text, {}, kFileMaxDepth) : std::nullopt;
    EXPECT_TRUE(value) << name << " does not parse";
    return value.value_or(nullptr);
  }

  // A complete pass expiring at `expires_at`, with the members in a scrambled order.
  static Json pass_until(std::string_view expires_at) {
    // expires_at goes in unescaped, so it must not hold a quote or a backslash.
    return *parse_json(std::string(R"({"sig":"c2lnbmF0dXJl","expires_at":")") +
                       std::string(expires_at) + R"(","business_id":"biz-1"})");
  }
  void plant_pass(std::string_view expires_at = "2025-01-08T00:00:00Z") {
    plant("pass.json", to_canonical(pass_until(expires_at)));
  }

  static Json entry(std::string_view id, std::string_view type = "checkin") {
    json::object e;
    e["id"] = id;
    e["type"] = type;
    return e;
  }

  // Declared before platform, so it is destroyed after it.
  lumora::testing::TempDir tmp;
  platform::fake::FakePlatform platform;
};

}  // namespace lumora::offline::testing
