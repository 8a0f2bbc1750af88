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

// Every command below goes one way: read what it needs from the folder, once; judge the status
// from that alone; check the arguments; then write each file that changes, once. A refused call
// has written nothing.

CommandResult offline_status(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  const auto reading = read_clock(p);

  json::monotonic_resource scratch;
  StatusFiles files;
  files.pass = read_json_file(*dir / kPassFile);
  if (files.pass) {
    files.clock = read_clock_file(*dir);
    files.snapshot_at = read_snapshot_at(*dir);
  }
  const auto queue = read_queue(*dir, false, json::storage_ptr(&scratch));
  files.queue_count = queue ? queue->count : 0;

  auto evaluation = evaluate_status(files, reading);
  if (files.pass && evaluation.clock.advance) write_clock_mark(*dir, reading);
  return std::move(evaluation.status);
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

  json::monotonic_resource scratch;
  StatusFiles files;
  files.clock = read_clock_file(*dir);
  const auto queue = read_queue(*dir, false, json::storage_ptr(&scratch));
  files.queue_count = queue ? queue->count : 0;

  if (!is_complete_pass(pass)) return fail(kPassNotComplete);
  // The status afterwards is judged from the files as they will read back.
  const auto pass_text = to_canonical(pass), snapshot_text = to_canonical(snapshot);
  files.pass = parse_json(pass_text, {}, kFileMaxDepth);
  if (auto stored = parse_json(snapshot_text, {}, kFileMaxDepth))
    files.snapshot_at = snapshot_at_of(*stored);
  auto evaluation = evaluate_status(files, reading);
  // A pass was handed over, so the clock is guarded even if it could not be read back.
  const auto guard = judge_clock(files.clock, reading);

  if (auto w = write_pass_and_snapshot(*dir, pass_text, snapshot_text); !w)
    return std::unexpected(w.error());
  if (guard.advance) write_clock_mark(*dir, reading);
  return std::move(evaluation.status);
}

CommandResult offline_clear_pass(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  const auto reading = read_clock(p);

  json::monotonic_resource scratch;
  StatusFiles files;
  const auto queue = read_queue(*dir, false, json::storage_ptr(&scratch));
  files.queue_count = queue ? queue->count : 0;

  const bool pass_gone = sys::delete_file(*dir / kPassFile).has_value();
  const bool snapshot_gone = sys::delete_file(*dir / kSnapshotFile).has_value();
  if (!pass_gone) {
    // A pass that could not be deleted (a locked file) is still there, and still counts.
    files.pass = read_json_file(*dir / kPassFile);
    if (files.pass) {
      files.clock = read_clock_file(*dir);
      if (!snapshot_gone) files.snapshot_at = read_snapshot_at(*dir);
    }
  }
  auto evaluation = evaluate_status(files, reading);
  if (files.pass && evaluation.clock.advance) write_clock_mark(*dir, reading);
  return std::move(evaluation.status);
}

CommandResult offline_add(platform::Platform& p, const Json& entry) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  const auto reading = read_clock(p);

  // The folder, read once. A queue.json as we last left it is not parsed again; otherwise the
  // whole queue lives in one arena, freed at once when the command ends.
  json::monotonic_resource arena;
  json::storage_ptr sp(&arena);
  StatusFiles files;
  files.pass = read_json_file(*dir / kPassFile);
  if (files.pass) files.clock = read_clock_file(*dir);
  auto queue = read_queue(*dir, false, sp);
  // An unreadable queue cannot be counted; the status then reports it as empty, as offline_status
  // does, and the call is refused below.
  files.queue_count = queue ? queue->count : 0;

  const auto evaluation = evaluate_status(files, reading);
  if (!evaluation.usable()) {
    const auto& reason = evaluation.status.as_object().at("reason");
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
  const std::string_view id_text = id->get_string();
  if (queue->ids->contains(std::string(id_text))) {
    // Queued already: the queue stays byte for byte; the status's clock verdict still counts.
    if (evaluation.clock.advance) write_clock_mark(*dir, reading);
    return count_result("queued", queue->count);
  }
  if (queue->count >= kQueueLimit) return fail(kTooMany);

  // The status accepted this reading.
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
  record.emplace("pass", Json(*files.pass, sp));
  record.emplace("type", Json(*type, sp));
  record.emplace("visitor", copy_member(*fields, "visitor", sp));

  const std::size_t count = queue->count + 1;
  // queue.json is normally our own canonical text: append the record to it rather than writing
  // every record out again. Both ways give the same bytes.
  std::string text;
  if (queue->canonical) {
    text = std::move(queue->text);
    text.pop_back();  // the closing ']'
    if (queue->count != 0) text.push_back(',');
    append_canonical(text, Json(std::move(record)));
    text.push_back(']');
  } else {
    auto& records = *queue->records;
    records.emplace_back(std::move(record));
    text.reserve(queue->text.size() + queue->damaged.size() + 4096);
    append_canonical(text, records);
  }

  auto ids = queue->ids;
  ids->emplace(id_text);
  // The mark moves with the queue and only after it, so that a call that fails has changed
  // nothing.
  std::optional<std::int64_t> mark;
  if (evaluation.clock.advance) mark = reading;
  if (auto w = write_queue(*dir, *queue, text, count, std::move(ids), reading, mark); !w)
    return std::unexpected(w.error());
  return count_result("queued", count);
}

CommandResult offline_queue(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  auto queue = read_queue(*dir, true);
  if (!queue) return json::array();
  return std::move(*queue->records);
}

std::expected<std::string, std::string> offline_queue_text(platform::Platform& p) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  // queue.json is normally our own canonical text: then it is the answer byte for byte.
  json::monotonic_resource scratch;
  auto queue = read_queue(*dir, false, json::storage_ptr(&scratch));
  if (!queue) return std::string("[]");
  if (queue->canonical) return std::move(queue->text);
  return to_canonical(*queue->records);
}

CommandResult offline_remove(platform::Platform& p, const std::vector<std::string>& ids) {
  std::lock_guard hold(offline_lock());
  auto dir = offline_dir(p);
  if (!dir) return std::unexpected(dir.error());
  const auto reading = read_clock(p);
  json::monotonic_resource arena;
  auto queue = read_queue(*dir, true, json::storage_ptr(&arena));
  if (!queue) return fail(kQueueUnreadable);

  const std::unordered_set<std::string_view> drop(ids.begin(), ids.end());
  auto& records = *queue->records;
  const auto kept_end = std::remove_if(records.begin(), records.end(), [&](const Json& r) {
    const auto* obj = r.if_object();
    const auto* rid = obj ? obj->if_contains("id") : nullptr;
    return rid && rid->is_string() && drop.contains(std::string_view(rid->get_string()));
  });
  records.erase(kept_end, records.end());

  std::string text;
  text.reserve(queue->text.size() + queue->damaged.size());
  append_canonical(text, records);
  if (auto w = write_queue(*dir, *queue, text, records.size(), ids_of(records), reading); !w)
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
