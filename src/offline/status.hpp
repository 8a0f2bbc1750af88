// Whether offline check-in may be used now: the pass, the clock reading and the clock guard that
// stops an expiry from being dodged by turning the clock back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace lumora::offline {

inline constexpr std::string_view kReasonNoPass =
    "Offline check-in is set up when Lumora is opened online on this computer.";
inline constexpr std::string_view kReasonRunOut =
    "Offline check-in has run out. Connect to the internet and open Lumora to renew it.";
inline constexpr std::string_view kReasonTurnedBack =
    "This computer's clock has been turned back. Set the right date and time.";

// A reading may be this far behind the mark before the clock counts as turned back.
inline constexpr std::int64_t kTurnBackTolerance = 3600;

// Whole seconds since 1970 from the platform's wall clock; 0 before 1970.
std::int64_t read_clock(const platform::Platform& platform);

// sig, business_id and expires_at are strings and expires_at can be read.
bool is_complete_pass(const Json& pass);

// What clock.json holds: its mark (0 when missing or not an int64 `latest`), and whether the file
// is too deeply nested to read, so that it still may hold a later mark and is never written over.
struct ClockFile {
  std::int64_t mark = 0;
  bool too_deep = false;
};
ClockFile read_clock_file(const std::filesystem::path& dir);

// The mark in clock.json; 0 when missing or not an int64 `latest`.
std::int64_t read_clock_mark(const std::filesystem::path& dir);

struct ClockVerdict {
  bool accepted = false;
  std::int64_t time = 0;  // accepted: the guarded time; turned back: the mark
  bool advance = false;   // the mark is to move forward to the reading
};

// Accepts a reading no more than an hour behind the mark; the guarded time is the later of mark
// and reading, and a later reading moves the mark forward. Judges only: nothing is written.
ClockVerdict judge_clock(const ClockFile& clock, std::int64_t reading);

// Moves the mark to `reading`; best effort: on failure the old mark still guards.
void write_clock_mark(const std::filesystem::path& dir, std::int64_t reading);

// read_clock_file, judge_clock and the write it asks for, in one step.
ClockVerdict clock_guard(const std::filesystem::path& dir, std::int64_t reading);

// What the status is judged from, as a command read it.
struct StatusFiles {
  std::optional<Json> pass;
  ClockFile clock;  // consulted only when there is a pass
  std::size_t queue_count = 0;
  // generated_at of a snapshot that reads (null when it has none); nullopt leaves snapshot_at out.
  std::optional<Json> snapshot_at;
};

// The generated_at of snapshot.json, for StatusFiles::snapshot_at.
std::optional<Json> read_snapshot_at(const std::filesystem::path& dir);
std::optional<Json> snapshot_at_of(const Json& snapshot);

// The offline status object (business_id, expires_at, has_pass, queue_count, reason, snapshot_at,
// usable; the pass-dependent members only when a pass is present) and the clock verdict, worked
// out from the files alone: a pure function, so a command can judge before it writes anything.
struct Evaluation {
  Json status;
  ClockVerdict clock;  // meaningful only when a pass is present
  bool usable() const { return status.as_object().at("usable").as_bool(); }
};
Evaluation evaluate_status(const StatusFiles& files, std::int64_t reading);

}  // namespace lumora::offline
