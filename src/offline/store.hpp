// The offline files: one directory, whole-file JSON reads that treat anything unusable as absent,
// one-step replacement through a temporary sibling, and the lock that serialises offline commands.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace lumora::offline {

inline constexpr std::string_view kPassFile = "pass.json";
inline constexpr std::string_view kSnapshotFile = "snapshot.json";
inline constexpr std::string_view kClockFile = "clock.json";
inline constexpr std::string_view kQueueFile = "queue.json";

// Held for the whole body of every offline command but offline_open.
std::mutex& offline_lock();

// <data dir>/offline, created with its parents on every call.
std::expected<std::filesystem::path, std::string> offline_dir(platform::Platform& platform);

// The one JSON value in the file, or nullopt when the file is missing, unreadable, not UTF-8 or
// not exactly one JSON value. Large files parse faster into a monotonic resource.
std::optional<Json> read_json_file(const std::filesystem::path& path, json::storage_ptr sp = {});

// Canonical text of `value` written to "<name>.json.tmp" and renamed over the target. On failure
// the target keeps its previous content and the operating system's error text is returned.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const Json& value);
std::expected<void, std::string> write_json_text(const std::filesystem::path& path,
                                                 std::string_view text);

// The array in queue.json; anything else, absence included, is an empty queue.
json::array load_queue(const std::filesystem::path& dir, json::storage_ptr sp = {});

// load_queue for commands that rewrite the queue. A queue.json that exists but cannot be read
// (as opposed to missing or unparsable) is reported, so that a passing I/O error never makes the
// writer replace the waiting entries with an empty list.
struct LoadedQueue {
  json::array records;
  std::size_t bytes = 0;  // size of the file's text, a hint for the writer
  // The file's text when it parsed as an array, else empty: a canonical one can be extended in
  // place instead of being written out again.
  std::string text;
};
std::optional<LoadedQueue> load_queue_for_update(const std::filesystem::path& dir,
                                                 json::storage_ptr sp = {});

// Sentence for a queue.json that is present but unreadable.
inline constexpr std::string_view kQueueUnreadable =
    "The waiting entries could not be read, so nothing was changed.";

}  // namespace lumora::offline
