// The offline files: one directory, whole-file JSON reads that treat anything unusable as absent,
// one-step replacement through a temporary sibling, and the lock that serialises offline commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/json.hpp"
#include "platform/platform.hpp"
#include "sys/files.hpp"

namespace lumora::offline {

inline constexpr std::string_view kPassFile = "pass.json";
inline constexpr std::string_view kSnapshotFile = "snapshot.json";
inline constexpr std::string_view kClockFile = "clock.json";
inline constexpr std::string_view kQueueFile = "queue.json";
// Locked between processes while an offline command runs. Two shells can share one data folder
// (their single-instance locks live in different runtime folders), and they share the temporary
// names too.
inline constexpr std::string_view kLockFile = ".lock";

// Held for the whole body of every offline command but offline_open: a mutex within the process,
// and, from the moment offline_dir has found the directory, the lock file in it between processes.
// Both are released by unlock().
class OfflineLock {
 public:
  void lock();
  void unlock();

  // The lock file in `dir`, taken once per hold; a no-op on a thread that does not hold the mutex.
  std::expected<void, std::string> hold_directory(const std::filesystem::path& dir);

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  sys::FileLock file_;
};
OfflineLock& offline_lock();

// How long a command waits for another process's offline command before giving up.
inline constexpr std::chrono::milliseconds kLockPatience{3000};
inline constexpr std::string_view kOfflineBusy =
    "The offline check-in files are in use by another Lumora window. Try again in a moment.";

// <data dir>/offline, created with its parents on every call. Under the offline lock it also takes
// the lock between processes (kOfflineBusy when another process holds it too long).
std::expected<std::filesystem::path, std::string> offline_dir(platform::Platform& platform);

// The one JSON value in the file, or nullopt when the file is missing, not a regular file,
// unreadable, not UTF-8 or not exactly one JSON value. Large files parse faster into a monotonic
// resource. Nesting up to kFileMaxDepth reads.
std::optional<Json> read_json_file(const std::filesystem::path& path, json::storage_ptr sp = {});

// read_json_file, telling a file nested deeper than kFileMaxDepth (good data that must not be
// written over) from one that is missing or unusable.
enum class ReadFault { unusable, too_deep };
std::expected<Json, ReadFault> read_json_file_or_fault(const std::filesystem::path& path,
                                                       json::storage_ptr sp = {});

// Canonical text of `value` written to "<name>.json.tmp" and renamed over the target. On failure
// the target keeps its previous content and the operating system's error text is returned.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const Json& value);
std::expected<void, std::string> write_json_text(const std::filesystem::path& path,
                                                 std::string_view text);

// The array in queue.json; anything else, absence included, is an empty queue.
json::array load_queue(const std::filesystem::path& dir, json::storage_ptr sp = {});

// queue.json as a command reads it, once. A file still as this process last wrote or fully
// checked it (same device, inode, size and modification time, same content hash) is taken as it
// was then: its length and ids come from memory and nothing is parsed or checked again. Anything
// else is parsed and checked in full.
using QueueIds = std::unordered_set<std::string>;
struct QueueFile {
  // The file's text when it reads as an array (empty when missing).
  std::string text;
  // The file's bytes when it has some but they do not read as an array: kept aside before
  // queue.json is replaced.
  std::string damaged;
  // `text` is canonical: it can be extended in place, or handed out as it is.
  bool canonical = false;
  std::size_t count = 0;
  std::shared_ptr<QueueIds> ids;  // the records' string ids
  // The records, when they were parsed: always on a full check, and on request.
  std::optional<json::array> records;
};

// nullopt when queue.json exists but cannot be read (a folder, a FIFO, a read error): it must not
// be written over. With `want_records` the records are parsed even when the text was known.
std::optional<QueueFile> read_queue(const std::filesystem::path& dir, bool want_records,
                                    json::storage_ptr sp = {});

// Replaces queue.json with `text`, canonical JSON holding `count` records whose string ids are
// `ids`. The bytes of a queue.json that did not read (`before.damaged`) are first saved beside it
// as queue.damaged-<time>[-N].json, created exclusively so nothing overwrites it; if that copy
// cannot be made, queue.json is left alone and kQueueUnreadable returned. `now` is the clock
// reading that names the copy. With `clock_mark`, clock.json moves to it in the same flush of the
// folder, after the queue and only when the queue was written; a failure there is not the call's.
std::expected<void, std::string> write_queue(const std::filesystem::path& dir,
                                             const QueueFile& before, std::string_view text,
                                             std::size_t count, std::shared_ptr<QueueIds> ids,
                                             std::int64_t now,
                                             std::optional<std::int64_t> clock_mark = {});

// clock.json's text for a mark.
std::string clock_mark_text(std::int64_t mark);

// The string ids of `records`.
std::shared_ptr<QueueIds> ids_of(const json::array& records);

// The name the damaged bytes are kept under, for a clock reading and an attempt number (1: none).
std::string damaged_queue_name(std::int64_t now, int attempt);

// Stores a new pass with its snapshot so that no failure pairs one business's pass with another's
// snapshot: both temporary files are written first (a full disk changes nothing), then the old
// pass is deleted, the snapshot renamed into place and the pass last. A failure after the old pass
// is gone leaves no pass, which reads as "not set up" until the next save.
// Takes their canonical texts.
std::expected<void, std::string> write_pass_and_snapshot(const std::filesystem::path& dir,
                                                         std::string_view pass,
                                                         std::string_view snapshot);

// Sentence for a queue.json that is present but unreadable.
inline constexpr std::string_view kQueueUnreadable =
    "The waiting entries could not be read, so nothing was changed.";

}  // namespace lumora::offline
