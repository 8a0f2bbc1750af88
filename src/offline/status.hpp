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

// The mark in clock.json; 0 when missing or not an int64 `latest`.
std::int64_t read_clock_mark(const std::filesystem::path& dir);

struct ClockVerdict {
  bool accepted = false;
  std::int64_t time = 0;  // accepted: the guarded time; turned back: the mark
};

// Accepts a reading no more than an hour behind the mark and moves the mark forward to it (a
// failed write is ignored); the guarded time is the later of mark and reading.
ClockVerdict clock_guard(const std::filesystem::path& dir, std::int64_t reading);

// The offline status object: business_id, expires_at, has_pass, queue_count, reason, snapshot_at,
// usable (the pass-dependent members only when a pass is present). May advance the clock mark.
Json evaluate_offline_status(const std::filesystem::path& dir, std::int64_t reading);

// The same evaluation from a pass and queue length the caller has already read, so a command
// that goes on to change the queue parses it once. Without `with_snapshot`, snapshot.json is not
// read and snapshot_at is left out.
struct Evaluation {
  Json status;
  ClockVerdict clock;  // meaningful only when a pass is present
};
Evaluation evaluate_offline_status(const std::filesystem::path& dir, std::int64_t reading,
                                   const std::optional<Json>& pass, std::size_t queue_count,
                                   bool with_snapshot);

}  // namespace lumora::offline
