#include "offline/store.hpp"

#include <system_error>

#include "config/build_settings.hpp"
#include "sys/files.hpp"

namespace lumora::offline {
namespace {

// Deeper than anything the command bridge can hand over (parse_json stops at 32), so a pass stored
// one level further down inside every queued record still reads back.
constexpr std::size_t kFileMaxDepth = 64;

std::optional<Json> parse_file_text(std::string_view text, json::storage_ptr sp) {
  return parse_json(text, std::move(sp), kFileMaxDepth);
}

std::filesystem::path temp_sibling(std::filesystem::path path) {
  return path.replace_extension(".json.tmp");
}

}  // namespace

std::mutex& offline_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::filesystem::path, std::string> offline_dir(platform::Platform& platform) {
  auto data = platform.data_dir(build::kAppId);
  if (!data) return std::unexpected(data.error());
  auto dir = *data / "offline";
  if (auto made = sys::create_directories(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::optional<Json> read_json_file(const std::filesystem::path& path, json::storage_ptr sp) {
  auto text = sys::read_file(path);
  if (!text) return std::nullopt;
  return parse_file_text(*text, std::move(sp));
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
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (st.type() != std::filesystem::file_type::not_found) return std::nullopt;
    return LoadedQueue{json::array(std::move(sp)), 0, {}};
  }
  LoadedQueue out{json::array(sp), text->size(), {}};
  if (auto value = parse_file_text(*text, sp); value && value->is_array()) {
    out.records = std::move(value->get_array());
    out.text = std::move(*text);
  }
  return out;
}

}  // namespace lumora::offline
