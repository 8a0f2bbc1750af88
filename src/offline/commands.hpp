// The eight offline commands. Each body gets arguments the command surface has already checked
// for presence and type, and returns a JSON result or one sentence for the user. All but
// offline_open hold the offline lock for their whole body.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_result.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace lumora::offline {

inline constexpr std::size_t kQueueLimit = 5000;
inline constexpr std::size_t kMaxIdBytes = 64;

inline constexpr std::string_view kNotAvailable = "Offline check-in isn't available.";
inline constexpr std::string_view kNoId = "The entry has no id.";
inline constexpr std::string_view kUnknownKind = "Unknown kind of entry.";
inline constexpr std::string_view kTooMany =
    "Too many entries are waiting. Connect to the internet to send them.";
inline constexpr std::string_view kPassNotComplete = "That offline pass is not complete.";
inline constexpr std::string_view kNoMainWindow = "no main window";

// The offline status object.
CommandResult offline_status(platform::Platform& p);
// The stored snapshot, or null.
CommandResult offline_snapshot(platform::Platform& p);
// Stores a complete pass and the snapshot as handed over; the status afterwards.
CommandResult offline_save_pass(platform::Platform& p, const Json& pass, const Json& snapshot);
// Deletes pass and snapshot (queue and clock mark stay); the status afterwards.
CommandResult offline_clear_pass(platform::Platform& p);
// Queues one entry as a record; {"queued": length of the queue afterwards}.
CommandResult offline_add(platform::Platform& p, const Json& entry);
// The queued records, oldest first.
CommandResult offline_queue(platform::Platform& p);
// offline_queue's answer as its canonical JSON text, for the bridge: the same bytes as
// to_canonical(*offline_queue(p)), without parsing a queue.json that is already canonical.
std::expected<std::string, std::string> offline_queue_text(platform::Platform& p);
// Drops the records whose string id is one of `ids`; {"queue_count": records left}.
CommandResult offline_remove(platform::Platform& p, const std::vector<std::string>& ids);
// Takes the main window to the offline check-in page; null.
CommandResult offline_open(platform::Platform& p);

// lumora://localhost/offline.html
std::string offline_page_url();

}  // namespace lumora::offline
