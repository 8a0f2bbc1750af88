#include "offline/store.hpp"

#include <chrono>
#include <functional>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/build_settings.hpp"
#include "offline/timestamp.hpp"

namespace lumora::offline {
namespace {

std::filesystem::path temp_sibling(std::filesystem::path path) {
  return path.replace_extension(".json.tmp");
}

// Damaged copies are numbered past the first; a name already taken is never reused.
constexpr int kDamagedNameAttempts = 1000;

}  // namespace

void OfflineLock::lock() {
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

void OfflineLock::unlock() {
  file_.reset();
  owner_.store(std::thread::id{});
  mutex_.unlock();
}

std::expected<void, std::string> OfflineLock::hold_directory(const std::filesystem::path& dir) {
  if (owner_.load() != std::this_thread::get_id() || file_) return {};
  auto held = sys::lock_file(dir / kLockFile, kLockPatience);
  if (!held) return std::unexpected(std::string(kOfflineBusy));
  file_ = std::move(*held);
  return {};
}

OfflineLock& offline_lock() {
  static OfflineLock lock;
  return lock;
}

std::expected<std::filesystem::path, std::string> offline_dir(platform::Platform& platform) {
  auto data = platform.data_dir(build::kAppId);
  if (!data) return std::unexpected(data.error());
  auto dir = *data / "offline";
  if (auto made = sys::create_directories(dir); !made) return std::unexpected(made.error());
  if (auto held = offline_lock().hold_directory(dir); !held) return std::unexpected(held.error());
  return dir;
}

std::expected<Json, ReadFault> read_json_file_or_fault(const std::filesystem::path& path,
                                                       json::storage_ptr sp) {
  auto text = sys::read_file(path);
  if (!text) return std::unexpected(ReadFault::unusable);
  auto value = read_json(*text, kFileMaxDepth, std::move(sp));
  if (!value)
    return std::unexpected(value.error() == JsonError::TooDeep ? ReadFault::too_deep
                                                               : ReadFault::unusable);
  return std::move(*value);
}

std::optional<Json> read_json_file(const std::filesystem::path& path, json::storage_ptr sp) {
  auto value = read_json_file_or_fault(path, std::move(sp));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<void, std::string> write_json_text(const std::filesystem::path& path,
                                                 std::string_view text) {
  return sys::replace_file(path, temp_sibling(path), text);
}

std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const Json& value) {
  return write_json_text(path, to_canonical(value));
}

json::array load_queue(const std::filesystem::path& dir, json::storage_ptr sp) {
  auto value = read_json_file(dir / kQueueFile, sp);
  if (value && value->is_array()) return std::move(value->get_array());
  return json::array(std::move(sp));
}

std::string damaged_queue_name(std::int64_t now, int attempt) {
  // 2025-01-01T09:30:00Z without the colons, which some file systems refuse.
  std::string stamp;
  for (char c : format_timestamp(now))
    if (c != ':') stamp.push_back(c);
  std::string name = "queue.damaged-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name + ".json";
}

namespace {

// Enough to tell one version of a file from another without reading it: every replace makes a new
// inode, and an edit in place changes the size or the modification time (the content hash below
// catches the rest).
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
#ifdef _WIN32
  // No inode here: the size, the time and the content hash have to do.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return FileIdentity{
      0, 0, size,
      static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count())};
#else
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
#endif
}

std::size_t content_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The last queue.json this process wrote or fully checked, when it was canonical. Read and
// replaced only under the offline lock.
struct QueueMemo {
  std::filesystem::path path;
  FileIdentity identity;
  std::size_t hash = 0;
  std::size_t count = 0;
  std::shared_ptr<QueueIds> ids;
};
std::optional<QueueMemo>& queue_memo() {
  static std::optional<QueueMemo> memo;
  return memo;
}

void remember_queue(const std::filesystem::path& path, std::string_view text, std::size_t count,
                    std::shared_ptr<QueueIds> ids) {
  auto identity = identity_of(path);
  if (!identity || identity->size != text.size()) {
    queue_memo().reset();
    return;
  }
  queue_memo() = QueueMemo{path, *identity, content_hash(text), count, std::move(ids)};
}

}  // namespace

std::shared_ptr<QueueIds> ids_of(const json::array& records) {
  auto ids = std::make_shared<QueueIds>();
  ids->reserve(records.size());
  for (const auto& r : records) {
    const auto* obj = r.if_object();
    const auto* id = obj ? obj->if_contains("id") : nullptr;
    if (id && id->is_string()) ids->emplace(id->get_string());
  }
  return ids;
}

std::optional<QueueFile> read_queue(const std::filesystem::path& dir, bool want_records,
                                    json::storage_ptr sp) {
  const auto path = dir / kQueueFile;
  auto text = sys::read_file(path);
  if (!text) {
    // Missing is an empty queue; anything else there (a folder, a FIFO, a read error) cannot be
    // kept aside, so it is not written over.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (st.type() != std::filesystem::file_type::not_found) return std::nullopt;
    QueueFile out;
    out.canonical = false;
    out.ids = std::make_shared<QueueIds>();
    out.records.emplace(std::move(sp));
    return out;
  }

  QueueFile out;
  if (const auto& memo = queue_memo(); memo && memo->path == path) {
    const auto identity = identity_of(path);
    if (identity && *identity == memo->identity && content_hash(*text) == memo->hash) {
      out.text = std::move(*text);
      out.canonical = true;
      out.count = memo->count;
      out.ids = memo->ids;
      if (want_records) {
        // Checked when it was remembered: it parses as an array.
        auto value = parse_json(out.text, sp, kFileMaxDepth);
        if (value && value->is_array()) out.records = std::move(value->get_array());
      }
      if (!want_records || out.records) return out;
      // Cannot happen short of a hash collision: take the full way.
      *text = std::move(out.text);
      out = QueueFile{};
    }
  }

  if (auto value = parse_json(*text, sp, kFileMaxDepth); value && value->is_array()) {
    out.records = std::move(value->get_array());
    out.count = out.records->size();
    out.ids = ids_of(*out.records);
    out.text = std::move(*text);
    out.canonical = out.text.front() == '[' && is_canonical_text(out.text);
    if (out.canonical) remember_queue(path, out.text, out.count, out.ids);
  } else {
    out.records.emplace(std::move(sp));
    out.ids = std::make_shared<QueueIds>();
    out.damaged = std::move(*text);
  }
  return out;
}

std::string clock_mark_text(std::int64_t mark) {
  json::object clock;
  clock.emplace("latest", mark);
  return to_canonical(clock);
}

std::expected<void, std::string> write_queue(const std::filesystem::path& dir,
                                             const QueueFile& before, std::string_view text,
                                             std::size_t count, std::shared_ptr<QueueIds> ids,
                                             std::int64_t now,
                                             std::optional<std::int64_t> clock_mark) {
  // Forgotten first: if anything below fails, the next command checks the file in full.
  queue_memo().reset();
  if (!before.damaged.empty()) {
    bool kept = false;
    for (int attempt = 1; attempt <= kDamagedNameAttempts && !kept; ++attempt) {
      auto made = sys::write_new_file(dir / damaged_queue_name(now, attempt), before.damaged);
      if (!made) return std::unexpected(std::string(kQueueUnreadable));
      kept = *made;
    }
    if (!kept) return std::unexpected(std::string(kQueueUnreadable));
  }
  const auto path = dir / kQueueFile;
  if (!clock_mark) {
    if (auto w = write_json_text(path, text); !w) return w;
  } else {
    // One flush of the folder for the two: a sixth less time than one replace after the other.
    const auto clock_file = dir / kClockFile;
    const std::string clock = clock_mark_text(*clock_mark);
    const sys::Replacement both[] = {{path, temp_sibling(path), text},
                                     {clock_file, temp_sibling(clock_file), clock}};
    if (auto w = sys::replace_files(both); !w[0]) return std::unexpected(w[0].error());
  }
  remember_queue(path, text, count, std::move(ids));
  return {};
}

std::expected<void, std::string> write_pass_and_snapshot(const std::filesystem::path& dir,
                                                         std::string_view pass,
                                                         std::string_view snapshot) {
  const auto pass_file = dir / kPassFile, snapshot_file = dir / kSnapshotFile;
  const auto pass_tmp = temp_sibling(pass_file), snapshot_tmp = temp_sibling(snapshot_file);
  if (auto w = sys::write_temporary(pass_tmp, pass); !w) return w;
  if (auto w = sys::write_temporary(snapshot_tmp, snapshot); !w) return w;
  // From here on the old pass must not outlive the old snapshot.
  if (auto d = sys::delete_file(pass_file); !d) return d;
  if (auto r = sys::rename_into_place(snapshot_tmp, snapshot_file); !r) return r;
  return sys::rename_into_place(pass_tmp, pass_file);
}

}  // namespace lumora::offline
