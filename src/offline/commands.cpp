#include "offline/commands.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "config/build_settings.hpp"
#include "offline/status.hpp"
#include "offline/store.hpp"
#include "offline/timestamp.hpp"
#include "sys/files.hpp"

namespace lumora::offline {
namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

Json copy_member(const json::object& from, std::string_view key, json::storage_ptr sp) {
  if (const auto* m = from.if_contains(key)) return Json(*m, std::move(sp));
  return Json(nullptr, std::move(sp));
}

Json count_result(std::string_view key, std::size_t n) {
  json::object out;
  out.emplace(key, static_cast<std::int64_t>(n));
  return out;
}

}  // namespace

std::string offline_page_url() {
  std::string url(build::kLocalScheme);
  url += "://";
  url += build::kLocalHost;
  url += "/offline.html";
  return url;
}

CommandResult offline_status(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  return evaluate_offline_status(*dir, read_clock(p));
}

CommandResult offline_snapshot(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  return read_json_file(*dir / kSnapshotFile).value_or(nullptr);
}

CommandResult offline_save_pass(platform::Platform& p, const Json& pass, const Json& snapshot) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  const auto reading = read_clock(p);
  if (!is_complete_pass(pass)) return fail(kPassNotComplete);
  if (auto w = write_pass_and_snapshot(*dir, pass, snapshot); !w) return std::unexpected(w.error());
  (void)clock_guard(*dir, reading);
  return evaluate_offline_status(*dir, reading);
}

CommandResult offline_clear_pass(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  const auto reading = read_clock(p);
  sys::remove_file(*dir / kPassFile);
  sys::remove_file(*dir / kSnapshotFile);
  return evaluate_offline_status(*dir, reading);
}

CommandResult offline_add(platform::Platform& p, const Json& entry) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  const auto reading = read_clock(p);

  // One parse of queue.json serves the status, the duplicate and limit checks and the rewrite.
  // The whole queue lives in one arena, freed at once when the command ends.
  json::monotonic_resource arena;
  json::storage_ptr sp(&arena);
  const auto pass = read_json_file(*dir / kPassFile);
  auto queue = load_queue_for_update(*dir, sp);

  // An unreadable queue cannot be counted; the status then reports it as empty, as offline_status
  // does, and the write below is refused.
  const auto evaluation =
      evaluate_offline_status(*dir, reading, pass, queue ? queue->records.size() : 0, false);
  const auto& status = evaluation.status.get_object();
  if (!status.at("usable").as_bool()) {
    const auto& reason = status.at("reason");
    return fail(reason.is_string() ? std::string_view(reason.get_string()) : kNotAvailable);
  }

  const auto* fields = entry.if_object();
  const Json* id = fields ? fields->if_contains("id") : nullptr;
  if (!id || !id->is_string() || id->get_string().empty() || id->get_string().size() > kMaxIdBytes)
    return fail(kNoId);
  const Json* type = fields->if_contains("type");
  if (!type || !type->is_string() ||
      (type->get_string() != "checkin" && type->get_string() != "visitor"))
    return fail(kUnknownKind);

  if (!queue) return fail(kQueueUnreadable);
  auto& records = queue->records;
  const bool queued_already = std::any_of(records.begin(), records.end(), [&](const Json& r) {
    const auto* obj = r.if_object();
    const auto* rid = obj ? obj->if_contains("id") : nullptr;
    return rid && *rid == *id;
  });
  if (queued_already) return count_result("queued", records.size());
  if (records.size() >= kQueueLimit) return fail(kTooMany);

  // The status above ran the clock guard with this reading and accepted it.
  const std::int64_t created = evaluation.clock.time;
  const auto* check_in = fields->if_contains("check_in");

  // Members in ascending key order, as records are written.
  json::object record(sp);
  record.reserve(9);
  record.emplace("check_in", check_in && check_in->is_bool() ? check_in->get_bool() : true);
  record.emplace("created_at", format_timestamp(created));
  record.emplace("event", copy_member(*fields, "event", sp));
  record.emplace("id", Json(*id, sp));
  record.emplace("label", copy_member(*fields, "label", sp));
  record.emplace("member_id", copy_member(*fields, "member_id", sp));
  record.emplace("pass", pass ? Json(*pass, sp) : Json(nullptr, sp));
  record.emplace("type", Json(*type, sp));
  record.emplace("visitor", copy_member(*fields, "visitor", sp));

  const std::size_t count = records.size() + 1;
  // queue.json is normally our own canonical text: append the record to it rather than writing
  // every record out again. Both ways give the same bytes.
  std::string text;
  const auto& old_text = queue->text;
  if (!old_text.empty() && old_text.front() == '[' && is_canonical_text(old_text)) {
    text = std::move(queue->text);
    text.pop_back();  // the closing ']'
    if (!records.empty()) text.push_back(',');
    append_canonical(text, Json(std::move(record)));
    text.push_back(']');
  } else {
    records.emplace_back(std::move(record));
    text.reserve(queue->bytes + 4096);
    append_canonical(text, records);
  }
  if (auto w = write_queue_text(*dir, *queue, text, reading); !w) return std::unexpected(w.error());
  return count_result("queued", count);
}

CommandResult offline_queue(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  return load_queue(*dir);
}

std::expected<std::string, std::string> offline_queue_text(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  // queue.json is normally our own canonical text: then it is the answer byte for byte. The
  // checks read it once each and build nothing; every other file takes the ordinary way.
  if (auto text = sys::read_file(*dir / kQueueFile);
      text && text->starts_with('[') && is_json_text(*text, kFileMaxDepth) &&
      is_canonical_text(*text)) {
    return std::move(*text);
  }
  return to_canonical(load_queue(*dir));
}

CommandResult offline_remove(platform::Platform& p, const std::vector<std::string>& ids) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  json::monotonic_resource arena;
  auto queue = load_queue_for_update(*dir, json::storage_ptr(&arena));
  if (!queue) return fail(kQueueUnreadable);

  const std::unordered_set<std::string_view> drop(ids.begin(), ids.end());
  auto& records = queue->records;
  const auto kept_end = std::remove_if(records.begin(), records.end(), [&](const Json& r) {
    const auto* obj = r.if_object();
    const auto* rid = obj ? obj->if_contains("id") : nullptr;
    return rid && rid->is_string() && drop.contains(std::string_view(rid->get_string()));
  });
  records.erase(kept_end, records.end());

  std::string text;
  text.reserve(queue->bytes);
  append_canonical(text, records);
  if (auto w = write_queue_text(*dir, *queue, text, read_clock(p)); !w)
    return std::unexpected(w.error());
  return count_result("queue_count", records.size());
}

CommandResult offline_open(platform::Platform& p) {
  auto main = p.find_window(platform::kMainWindowLabel);
  if (!main) return fail(kNoMainWindow);
  if (auto r = main->navigate(offline_page_url()); !r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace lumora::offline
