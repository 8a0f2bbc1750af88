#include "offline/store.hpp"

#include <system_error>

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

std::optional<LoadedQueue> load_queue_for_update(const std::filesystem::path& dir,
                                                 json::storage_ptr sp) {
  const auto path = dir / kQueueFile;
  auto text = sys::read_file(path);
  if (!text) {
    // Missing is an empty queue; anything else there (a folder, a FIFO, a read error) cannot be
    // kept aside, so it is not written over.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (st.type() != std::filesystem::file_type::not_found) return std::nullopt;
    return LoadedQueue{json::array(std::move(sp)), 0, {}, {}};
  }
  LoadedQueue out{json::array(sp), text->size(), {}, {}};
  if (auto value = parse_json(*text, sp, kFileMaxDepth); value && value->is_array()) {
    out.records = std::move(value->get_array());
    out.text = std::move(*text);
  } else {
    out.damaged = std::move(*text);
  }
  return out;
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

std::expected<void, std::string> write_queue_text(const std::filesystem::path& dir,
                                                  const LoadedQueue& queue, std::string_view text,
                                                  std::int64_t now) {
  if (!queue.damaged.empty()) {
    bool kept = false;
    for (int attempt = 1; attempt <= kDamagedNameAttempts && !kept; ++attempt) {
      auto made = sys::write_new_file(dir / damaged_queue_name(now, attempt), queue.damaged);
      if (!made) return std::unexpected(std::string(kQueueUnreadable));
      kept = *made;
    }
    if (!kept) return std::unexpected(std::string(kQueueUnreadable));
  }
  return write_json_text(dir / kQueueFile, text);
}

std::expected<void, std::string> write_pass_and_snapshot(const std::filesystem::path& dir,
                                                         const Json& pass, const Json& snapshot) {
  const auto pass_file = dir / kPassFile, snapshot_file = dir / kSnapshotFile;
  const auto pass_tmp = temp_sibling(pass_file), snapshot_tmp = temp_sibling(snapshot_file);
  if (auto w = sys::write_temporary(pass_tmp, to_canonical(pass)); !w) return w;
  if (auto w = sys::write_temporary(snapshot_tmp, to_canonical(snapshot)); !w) return w;
  // From here on the old pass must not outlive the old snapshot.
  if (auto d = sys::delete_file(pass_file); !d) return d;
  if (auto r = sys::rename_into_place(snapshot_tmp, snapshot_file); !r) return r;
  return sys::rename_into_place(pass_tmp, pass_file);
}

}  // namespace lumora::offline
