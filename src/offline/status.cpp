/*
 * Decides whether offline check-in is usable from the pass, the clock reading and the mark in
 * clock.json. The read functions turn files into plain values, and judge_clock and evaluate_status
 * work on those without touching the disk. Writing the mark is a separate step, taken when the
 * verdict says advance, so a caller can still refuse before anything changes. clock_guard joins
 * reading, judging and writing for callers that need no such gap.
 */
#include "offline/status.hpp"

#include <chrono>

#include "offline/store.hpp"
#include "offline/timestamp.hpp"

namespace lumora::offline {
namespace {

// The pointer refers into value and lives no longer than it does. A value that is no object counts
// as lacking the member.
const Json* member(const Json& value, std::string_view key) {
  const auto* obj = value.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

bool is_string_member(const Json& value, std::string_view key) {
  const auto* m = member(value, key);
  return m && m->is_string();
}

Json member_or_null(const Json& value, std::string_view key) {
  const auto* m = member(value, key);
  return m ? *m : Json(nullptr);
}

}  // namespace

std::int64_t read_clock(const platform::Platform& platform) {
  const auto since = platform.now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

bool is_complete_pass(const Json& pass) {
  if (!is_string_member(pass, "sig") || !is_string_member(pass, "business_id")) return false;
  const auto* expires = member(pass, "expires_at");
  return expires && expires->is_string() && parse_timestamp(expires->get_string()).has_value();
}

ClockFile read_clock_file(const std::filesystem::path& dir) {
  const auto file = read_json_file_or_fault(dir / kClockFile);
  // Any other read failure gives mark 0, which no reading from read_clock can be behind, so the
  // guard starts afresh.
  if (!file) return {0, file.error() == ReadFault::too_deep};
  const auto* latest = member(*file, "latest");
  return {latest && latest->is_int64() ? latest->get_int64() : 0, false};
}

std::int64_t read_clock_mark(const std::filesystem::path& dir) { return read_clock_file(dir).mark; }

ClockVerdict judge_clock(const ClockFile& clock, std::int64_t reading) {
  const std::int64_t mark = clock.mark;
  // In 128 bits so that no mark found on disk can overflow the comparison.
  __extension__ using Wide = __int128;
  // With mark 10000, reading 6400 is just accepted (6400 + 3600 is not below 10000) and 6399 is
  // refused.
  if (Wide{reading} + kTurnBackTolerance < Wide{mark}) return {false, mark, false};
  // A file too deeply nested to read still holds a mark, maybe a later one: never lower it by
  // writing over it.
  return {true, mark > reading ? mark : reading, mark < reading && !clock.too_deep};
}

void write_clock_mark(const std::filesystem::path& dir, std::int64_t reading) {
  // Best effort: the old mark still guards.
  (void)write_json_text(dir / kClockFile, clock_mark_text(reading));
}

ClockVerdict clock_guard(const std::filesystem::path& dir, std::int64_t reading) {
  const auto verdict = judge_clock(read_clock_file(dir), reading);
  if (verdict.advance) write_clock_mark(dir, reading);
  return verdict;
}

std::optional<Json> snapshot_at_of(const Json& snapshot) {
  // A snapshot without generated_at gives JSON null rather than nullopt, so snapshot_at still
  // appears in the status.
  return member_or_null(snapshot, "generated_at");
}

std::optional<Json> read_snapshot_at(const std::filesystem::path& dir) {
  auto snapshot = read_json_file(dir / kSnapshotFile);
  if (!snapshot) return std::nullopt;
  return snapshot_at_of(*snapshot);
}

Evaluation evaluate_status(const StatusFiles& files, std::int64_t reading) {
  const auto count = static_cast<std::int64_t>(files.queue_count);
  json::object status;
  Evaluation out;
  if (!files.pass) {
    // No pass: the clock guard and the snapshot are not consulted.
    status.emplace("has_pass", false);
    status.emplace("queue_count", count);
    status.emplace("reason", kReasonNoPass);
    status.emplace("usable", false);
    out.status = std::move(status);
    // The clock verdict keeps its defaults here: not accepted and no advance.
    return out;
  }
  const Json& pass = *files.pass;

  const auto* expires = member(pass, "expires_at");
  std::int64_t expiry = 0;
  // An unreadable expiry becomes 0, and since read_clock never goes below 0, such a pass counts as
  // run out.
  if (expires && expires->is_string()) expiry = parse_timestamp(expires->get_string()).value_or(0);

  out.clock = judge_clock(files.clock, reading);
  // The expiry second itself is already too late: expiry 5000 is usable at 4999 but not at 5000.
  const bool usable = out.clock.accepted && out.clock.time < expiry;
  Json reason(nullptr);
  // A turned-back clock is reported first, because its time is only the mark and says nothing
  // reliable about the expiry.
  if (!out.clock.accepted)
    reason = kReasonTurnedBack;
  else if (!usable)
    reason = kReasonRunOut;

  // Members in ascending key order, as the status is written.
  status.emplace("business_id", member_or_null(pass, "business_id"));
  status.emplace("expires_at", member_or_null(pass, "expires_at"));
  status.emplace("has_pass", true);
  status.emplace("queue_count", count);
  status.emplace("reason", std::move(reason));
  if (files.snapshot_at) status.emplace("snapshot_at", *files.snapshot_at);
  status.emplace("usable", usable);
  out.status = std::move(status);
  return out;
}

}  // namespace lumora::offline
