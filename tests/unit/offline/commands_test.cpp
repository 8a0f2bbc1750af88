/*
 * Runs the offline commands on a fake platform in a temporary folder and checks their answers
 * together with the bytes they leave in pass.json, snapshot.json, clock.json and queue.json.
 * Saving stores a pass, and adding copies that pass into each new queue record as long as the
 * status allows it. Listing and removing work on the queue with or without a pass. Refused and
 * failed calls must leave the stored data as it was. Opening the offline page stands apart: it
 * steers the main window and needs neither files nor the lock.
 */
#include "offline/commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixture.hpp"
#include "offline/status.hpp"
#include "offline/store.hpp"
#include "support/local_origin.hpp"

namespace lumora::offline {
namespace {

using lumora::test::local_url;

using testing::kNewYear2025;
using testing::OfflineTest;
using testing::ids_in;

// Writes the array in canonical form, so queue_of(2) is [{"id":"r0"},{"id":"r1"}] and queue_of(0)
// is []. Ids count from 0, so the last one is n - 1.
std::string queue_of(int n, std::string_view prefix = "r") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"id":")" + std::string(prefix) + std::to_string(i) + R"("})";
  }
  return s + "]";
}

// The offline files in `dir`; the lock file that every command holds is left out.
std::vector<std::string> dir_listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != kLockFile) names.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no fixed order, so they are sorted before being
  // compared with a list.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- every command on a new installation and with no usable data folder ----------------------

TEST_F(OfflineTest, NewInstallationCreatesTheDirectoryAndReadsEmpty) {
  ASSERT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(to_canonical(*offline_queue(platform)), "[]");
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  // The folder is removed between the calls so that each command has to create it and cannot lean
  // on the one before.
  std::filesystem::remove_all(dir());
  EXPECT_EQ(to_canonical(*offline_snapshot(platform)), "null");
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  std::filesystem::remove_all(dir());
  auto status = offline_status(platform);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("queue_count"), 0);
  EXPECT_EQ(status->at("has_pass"), false);
  // Asking for the status makes the folder but, the lock file aside, leaves nothing in it: no
  // clock mark and no empty queue.
  EXPECT_TRUE(dir_listing(dir()).empty());
}

using Command = std::function<CommandResult(platform::Platform&)>;
// The commands that work in the data folder, each with well-formed arguments, so that a failure in
// the next two tests is not the fault of an argument. offline_open is left out because it touches
// no file.
const std::pair<const char*, Command> kLockedCommands[] = {
    {"offline_status", [](auto& p) { return offline_status(p); }},
    {"offline_snapshot", [](auto& p) { return offline_snapshot(p); }},
    {"offline_save_pass",
     [](auto& p) {
       return offline_save_pass(p, OfflineTest::pass_until("2025-02-01T00:00Z"), nullptr);
     }},
    {"offline_clear_pass", [](auto& p) { return offline_clear_pass(p); }},
    {"offline_add", [](auto& p) { return offline_add(p, OfflineTest::entry("a")); }},
    {"offline_queue", [](auto& p) { return offline_queue(p); }},
    {"offline_remove", [](auto& p) { return offline_remove(p, {"a"}); }},
};

TEST_F(OfflineTest, NoDataFolderFailsEveryFileCommandWithTheResolverText) {
  platform.data_dir_error = "The data folder is not available.";
  for (const auto& [name, run] : kLockedCommands) {
    auto r = run(platform);
    ASSERT_FALSE(r) << name;
    // offline_add would fail for want of a pass as well. Getting the resolver's text shows that
    // the folder is resolved before the pass is looked at.
    EXPECT_EQ(r.error(), *platform.data_dir_error) << name;
  }
}

TEST_F(OfflineTest, UncreatableDirectoryFailsWithTheSystemText) {
  std::filesystem::create_directories(dir().parent_path());
  std::ofstream(dir()) << "a file where the directory belongs";
  for (const auto& [name, run] : kLockedCommands) {
    auto r = run(platform);
    ASSERT_FALSE(r) << name;
    // The wording differs between systems, so the test asks only that there is some.
    EXPECT_FALSE(r.error().empty()) << name;
  }
}

// ---- a refused call writes nothing ------------------------------------------------------------

// Every file in the folder: its bytes and when it was last written.
using FolderState = std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>;
FolderState folder_state(const std::filesystem::path& dir) {
  FolderState state;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const auto name = std::filesystem::relative(e.path(), dir).string();
    // A folder is recorded as "<folder>" and an unreadable file as "?", so a file that turns into
    // a folder, or the other way round, counts as changed.
    state[name] = {e.is_regular_file() ? sys::read_file(e.path()).value_or("?") : "<folder>",
                   std::filesystem::last_write_time(e.path())};
  }
  return state;
}

// The names of the files added, removed, rewritten or touched between two states.
std::vector<std::string> changed_files(const FolderState& before, const FolderState& after) {
  // The first pass finds names that are gone or whose bytes or time differ, the second those that
  // are new. Names are returned so that a failing test says which files were touched.
  std::vector<std::string> names;
  for (const auto& [name, was] : before)
    if (!after.contains(name) || after.at(name) != was) names.push_back(name);
  for (const auto& [name, now] : after)
    if (!before.contains(name)) names.push_back(name + " (new)");
  return names;
}

// Each way a call can be refused, on a folder whose clock mark is behind the clock (so that a
// status evaluation which writes would move it) and whose files all date from long ago (so that
// any rewrite shows in the time even on a coarse file system).
TEST_F(OfflineTest, RefusedCallsLeaveEveryFileUntouched) {
  auto with = [](std::string_view members) {
    return *parse_json("{" + std::string(members) + "}");
  };
  struct Case {
    const char* name;
    std::function<void()> setup;  // after the usable folder is planted
    Command run;
    std::string_view error;  // empty: the operating system's sentence
  };
  // Each case spoils one thing, in the setup or in the arguments, and leaves the rest usable. The
  // expected text therefore shows which check refused the call.
  const Case cases[] = {
      {"add: entry not an object", [] {}, [](auto& p) { return offline_add(p, Json(7)); }, kNoId},
      {"add: no id", [] {}, [&](auto& p) { return offline_add(p, with(R"("type":"checkin")")); },
       kNoId},
      {"add: id too long", [] {},
       [](auto& p) { return offline_add(p, entry(std::string(65, 'x'))); }, kNoId},
      {"add: unknown kind", [] {}, [](auto& p) { return offline_add(p, entry("a", "CheckIn")); },
       kUnknownKind},
      {"add: no pass", [&] { std::filesystem::remove(file("pass.json")); },
       [](auto& p) { return offline_add(p, entry("a")); }, kReasonNoPass},
      {"add: pass run out", [&] { plant_pass("2024-12-31T00:00:00Z"); },
       [](auto& p) { return offline_add(p, entry("a")); }, kReasonRunOut},
      {"add: clock turned back", [&] { plant("clock.json", R"({"latest":1735700000})"); },
       [](auto& p) { return offline_add(p, entry("a")); }, kReasonTurnedBack},
      {"add: queue full", [&] { plant("queue.json", queue_of(5000)); },
       [](auto& p) { return offline_add(p, entry("a")); }, kTooMany},
      {"add: queue unreadable",
       [&] {
         // A folder with something in it, under the name of the file, stands for a queue that
         // exists but cannot be read.
         std::filesystem::remove(file("queue.json"));
         std::filesystem::create_directories(file("queue.json") / "inside");
       },
       [](auto& p) { return offline_add(p, entry("a")); }, kQueueUnreadable},
      {"remove: queue unreadable",
       [&] {
         std::filesystem::remove(file("queue.json"));
         std::filesystem::create_directories(file("queue.json") / "inside");
       },
       [](auto& p) { return offline_remove(p, {"r0"}); }, kQueueUnreadable},
      {"add: queue cannot be replaced",
       [&] { std::filesystem::create_directories(file("queue.json.tmp") / "x"); },
       [](auto& p) { return offline_add(p, entry("a")); }, ""},
      {"save_pass: pass not complete", [] {},
       [](auto& p) { return offline_save_pass(p, *parse_json(R"({"sig":"s"})"), nullptr); },
       kPassNotComplete},
  };
  // Derived from a file's time and not from the system clock, so the value already has the clock
  // type that last_write_time takes.
  const auto long_ago = std::filesystem::last_write_time(tmp.path()) - std::chrono::hours(24 * 400);
  for (const auto& c : cases) {
    // The folder is built anew for each case, so no case sees what the setup of the one before has
    // left.
    std::filesystem::remove_all(dir());
    plant_pass();
    plant("clock.json", R"({"latest":1735689000})");  // ten minutes behind the clock
    plant("snapshot.json", R"({"generated_at":"x"})");
    plant("queue.json", queue_of(3));
    plant(kLockFile, "");  // made by the first command otherwise
    // The setup has to run before the times are set back, or the files it plants would carry the
    // present time and a rewrite might not show.
    c.setup();
    // A system that cannot date a folder back still shows a rewrite in the file's time.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir()))
      std::filesystem::last_write_time(e.path(), long_ago, ec);
    std::filesystem::last_write_time(dir(), long_ago, ec);
    // folder_state lists only what is inside the folder, so the folder's own time is kept apart.
    // It moves when an entry is created or removed, and so gives away even a temporary file that
    // is gone again.
    const auto folder_time = std::filesystem::last_write_time(dir());
    const auto before = folder_state(dir());

    auto r = c.run(platform);
    ASSERT_FALSE(r) << c.name;
    if (c.error.empty())  // the operating system's sentence
      EXPECT_FALSE(r.error().empty()) << c.name;
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(changed_files(before, folder_state(dir())), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(std::filesystem::last_write_time(dir()), folder_time) << c.name << ": folder changed";
  }
}

// A queue.json this process wrote is not parsed again while it stays as written; an edit that
// keeps its size, its inode and its time must still be seen.
TEST_F(OfflineTest, QueueEditedBehindOurBackIsReadAgain) {
  plant_pass();
  // The queue has to be written by the command itself, as a planted file would not be one that
  // this process remembers writing.
  ASSERT_TRUE(offline_add(platform, entry("aa")));
  const auto written = *bytes("queue.json");
  const auto time = std::filesystem::last_write_time(file("queue.json"));
  auto edited = written;
  // "id":"aa" with its quotes is 9 characters long and so is its replacement, which keeps the file
  // size the same.
  edited.replace(edited.find(R"("id":"aa")"), 9, R"("id":"bb")");
  {
    // Opening for input and output together writes over the existing bytes without truncating the
    // file. The block closes the stream before the time is put back, since a later flush would
    // move the time again.
    std::ofstream out(file("queue.json"), std::ios::binary | std::ios::in | std::ios::out);
    out << edited;
  }
  std::filesystem::last_write_time(file("queue.json"), time);

  EXPECT_EQ(*offline_queue_text(platform), edited);
  // "bb" is already in the edited file, so it counts as a duplicate and the total stays 1. A queue
  // remembered from before the edit would give 2.
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("bb"))), R"({"queued":1})");
  EXPECT_EQ(bytes("queue.json"), edited);
  // "aa" was edited away, so now it is a new entry and makes the second record.
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("aa"))), R"({"queued":2})");
  EXPECT_EQ(offline_status(platform)->at("queue_count"), 2);
}

// ---- offline_save_pass and offline_clear_pass -------------------------------------------------

TEST_F(OfflineTest, SavePassStoresBothInKeyOrderWithExtraMembers) {
  // "a" and "zone" are members that the pass does not need. They are stored all the same, and
  // names are sorted at each level, so the inner y and x change places too.
  auto pass = *parse_json(
      R"({"sig":"abc","expires_at":"2025-01-08T00:00:00Z","zone":1,"business_id":"biz-1","a":{"y":1,"x":2}})");
  auto snapshot = *parse_json(R"({"people":[],"generated_at":"2024-12-31T09:00:00Z"})");
  auto status = offline_save_pass(platform, pass, snapshot);
  ASSERT_TRUE(status);
  EXPECT_EQ(
      bytes("pass.json"),
      R"({"a":{"x":2,"y":1},"business_id":"biz-1","expires_at":"2025-01-08T00:00:00Z","sig":"abc","zone":1})");
  EXPECT_EQ(bytes("snapshot.json"), R"({"generated_at":"2024-12-31T09:00:00Z","people":[]})");
  // Saving also sets the clock mark to the current time, here the fake clock's
  // 2025-01-01T00:00:00Z.
  EXPECT_EQ(bytes("clock.json"), R"({"latest":1735689600})");
  EXPECT_EQ(to_canonical(*status),
            R"({"business_id":"biz-1","expires_at":"2025-01-08T00:00:00Z","has_pass":true,)"
            R"("queue_count":0,"reason":null,"snapshot_at":"2024-12-31T09:00:00Z","usable":true})");
  // The exact list also shows that no temporary file stays behind and that saving a pass does not
  // create a queue.
  EXPECT_EQ(dir_listing(dir()),
            (std::vector<std::string>{"clock.json", "pass.json", "snapshot.json"}));
}

TEST_F(OfflineTest, SavePassRefusesAnIncompletePassAndWritesNothing) {
  // An expiry given as a number, a date without a time, a pass without sig, and two values that
  // are no objects. The snapshot is usable each time, so the pass alone can be the reason.
  const char* incomplete[] = {
      R"({"sig":"s","business_id":"b","expires_at":1900000000})",
      R"({"sig":"s","business_id":"b","expires_at":"2025-01-08"})",
      R"({"business_id":"b","expires_at":"2025-01-08T00:00:00Z"})",
      "null",
      "[]",
  };
  for (const char* text : incomplete) {
    auto r = offline_save_pass(platform, *parse_json(text), *parse_json("{}"));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), kPassNotComplete) << text;
    EXPECT_TRUE(dir_listing(dir()).empty()) << text;
  }
}

TEST_F(OfflineTest, SavePassAcceptsAnExpiredPassAndANullSnapshot) {
  // An expired pass is complete, so it is stored. That it cannot be used shows in the returned
  // status and not as an error.
  auto status = offline_save_pass(platform, pass_until("2024-12-31T00:00:00Z"), nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("usable"), false);
  EXPECT_EQ(status->at("reason"), Json(kReasonRunOut));
  EXPECT_EQ(status->at("snapshot_at"), nullptr);
  // A null snapshot is written as the text null. It reads back just like a snapshot file that does
  // not exist.
  EXPECT_EQ(bytes("snapshot.json"), "null");
  EXPECT_EQ(to_canonical(*offline_snapshot(platform)), "null");
}

TEST_F(OfflineTest, ClearPassKeepsQueueAndMark) {
  ASSERT_TRUE(offline_save_pass(platform, pass_until("2025-01-08T00:00:00Z"), nullptr));
  ASSERT_TRUE(offline_add(platform, entry("a")));
  ASSERT_TRUE(offline_add(platform, entry("b")));
  const auto queue_before = bytes("queue.json");
  auto status = offline_clear_pass(platform);
  ASSERT_TRUE(status);
  // Without a pass the members business_id, expires_at and snapshot_at are absent, not null.
  EXPECT_EQ(to_canonical(*status), R"({"has_pass":false,"queue_count":2,"reason":")" +
                                       std::string(kReasonNoPass) + R"(","usable":false})");
  // The pass and its snapshot are deleted together. The mark stays, so clearing the pass does not
  // reset the check for a clock that was turned back.
  EXPECT_EQ(dir_listing(dir()), (std::vector<std::string>{"clock.json", "queue.json"}));
  EXPECT_EQ(bytes("queue.json"), queue_before);
  // Clearing again, with nothing left to delete, is no error.
  EXPECT_TRUE(offline_clear_pass(platform));
}

// ---- offline_add ------------------------------------------------------------------------------

TEST_F(OfflineTest, AddRefusesEveryEntryWhileUnusable) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string_view reason;
  };
  // The expired pass ends at the very second the fake clock shows, so the end time itself no
  // longer counts as usable.
  const Case cases[] = {
      {"no pass", [] {}, kReasonNoPass},
      {"expired", [&] { plant_pass("2025-01-01T00:00:00Z"); }, kReasonRunOut},
      {"turned back",
       [&] {
         plant_pass();
         // The mark is 1735700000 - 1735689600 = 10400 seconds ahead of the clock, which counts as
         // turned back. RecordTimeIsTheGuardedTime shows that 400 seconds are let through.
         plant("clock.json", R"({"latest":1735700000})");
       },
       kReasonTurnedBack},
  };
  // One good entry and two bad ones all get the status reason, so the status is judged before the
  // entry is looked at.
  const Json entries[] = {entry("ok"), *parse_json(R"({"type":"checkin"})"), Json(7)};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    c.setup();
    for (const auto& e : entries) {
      auto r = offline_add(platform, e);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.reason) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(file("queue.json"))) << c.name;
  }
}

TEST_F(OfflineTest, AddValidatesIdThenKind) {
  plant_pass();
  const std::string id64(64, 'x'), id65(65, 'x');
  // The limit is counted in bytes: 32 times "é" makes 64 bytes and is accepted, while 33 times
  // makes 66 and is refused, although that is far fewer than 64 characters.
  std::string utf8_64, utf8_66;  // two bytes per character
  for (int i = 0; i < 32; ++i) utf8_64 += "\xC3\xA9";
  utf8_66 = utf8_64 + "\xC3\xA9";
  auto with = [](std::string_view members) {
    return *parse_json("{" + std::string(members) + "}");
  };
  // Kinds are compared exactly, so another case, an underscore or a trailing space makes a kind
  // unknown.
  const std::pair<Json, std::string_view> cases[] = {
      {Json(7), kNoId},
      {Json("abc"), kNoId},
      {Json(nullptr), kNoId},
      {json::array{"a"}, kNoId},
      {with(R"("type":"checkin")"), kNoId},
      {with(R"("id":7,"type":"checkin")"), kNoId},
      {with(R"("id":"","type":"checkin")"), kNoId},
      {with(R"("id":null,"type":"checkin")"), kNoId},
      {entry(id65), kNoId},
      {entry(utf8_66), kNoId},
      {with(R"("id":"","type":"bogus")"), kNoId},  // the id is checked first
      {with(R"("id":"a")"), kUnknownKind},
      {entry("a", "check_in"), kUnknownKind},
      {entry("a", "CheckIn"), kUnknownKind},
      {entry("a", "visitor "), kUnknownKind},
      {entry("a", ""), kUnknownKind},
      {with(R"("id":"a","type":1)"), kUnknownKind},
  };
  for (const auto& [e, error] : cases) {
    auto r = offline_add(platform, e);
    ASSERT_FALSE(r) << to_canonical(e);
    EXPECT_EQ(r.error(), error) << to_canonical(e);
  }
  // None of the refusals may have created the queue, so the counts below start from 1.
  EXPECT_FALSE(std::filesystem::exists(file("queue.json")));

  EXPECT_EQ(to_canonical(*offline_add(platform, entry(id64))), R"({"queued":1})");
  EXPECT_EQ(to_canonical(*offline_add(platform, entry(utf8_64, "visitor"))), R"({"queued":2})");
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("1"))), R"({"queued":3})");
}

TEST_F(OfflineTest, AddMakesRecordsOfExactlyNineMembers) {
  auto pass = *parse_json(
      R"({"sig":"s","expires_at":"2025-01-08T00:00:00Z","business_id":"b","extra":[1,2]})");
  ASSERT_TRUE(offline_save_pass(platform, pass, nullptr));
  // The raw string needs the delimiter j, because the label ends in a bracket followed by a quote,
  // which would close a plain raw string.
  auto full = *parse_json(R"j({
      "type":"visitor","id":"v1","check_in":false,"label":"Ama Mensah (visitor)",
      "visitor":{"last_name":"Mensah","first_name":"Ama","phone":"","email":"","gender":"","notes":""},
      "event":{"event_type":"Sunday Service","event_date":"2025-01-05"},
      "member_id":null,"unknown":"dropped","pass":"not taken from the entry"})j");
  ASSERT_TRUE(offline_add(platform, full));
  // 61 seconds later, so the next two records carry 00:01:01 while the first keeps 00:00:00.
  set_clock(kNewYear2025 + 61);
  ASSERT_TRUE(offline_add(platform, entry("v2", "visitor")));
  // "no" is not a boolean, so check_in is stored as true, just as when it is absent. The first
  // entry shows that a real false is kept.
  auto c3 = *parse_json(R"({"id":"c3","type":"checkin","member_id":42,"check_in":"no"})");
  ASSERT_TRUE(offline_add(platform, c3));

  const std::string pass_text =
      R"({"business_id":"b","expires_at":"2025-01-08T00:00:00Z","extra":[1,2],"sig":"s"})";
  // Members that the entry lacks are written as null, so each record has the same nine names.
  // Unknown members are dropped, and pass is the stored pass with its extra member, not the text
  // that came with the entry.
  EXPECT_EQ(bytes("queue.json"),
            R"([{"check_in":false,"created_at":"2025-01-01T00:00:00Z",)"
            R"("event":{"event_date":"2025-01-05","event_type":"Sunday Service"},"id":"v1",)"
            R"j("label":"Ama Mensah (visitor)","member_id":null,"pass":)j" +
                pass_text +
                R"(,"type":"visitor","visitor":{"email":"","first_name":"Ama","gender":"",)"
                R"("last_name":"Mensah","notes":"","phone":""}},)"
                R"({"check_in":true,"created_at":"2025-01-01T00:01:01Z","event":null,"id":"v2",)"
                R"("label":null,"member_id":null,"pass":)" +
                pass_text +
                R"(,"type":"visitor","visitor":null},)"
                R"({"check_in":true,"created_at":"2025-01-01T00:01:01Z","event":null,"id":"c3",)"
                R"("label":null,"member_id":42,"pass":)" +
                pass_text + R"(,"type":"checkin","visitor":null}])");
  EXPECT_EQ(to_canonical(*offline_queue(platform)), *bytes("queue.json"));
}

TEST_F(OfflineTest, RecordTimeIsTheGuardedTime) {
  plant_pass();
  plant("clock.json", R"({"latest":1735690000})");  // 400 s ahead of the clock
  ASSERT_TRUE(offline_add(platform, entry("a")));
  // The later of the clock and the mark is used: 400 seconds past midnight is 00:06:40. The mark
  // itself must not move back to the clock.
  EXPECT_EQ(parsed("queue.json").at(0).at("created_at"), "2025-01-01T00:06:40Z");
  EXPECT_EQ(bytes("clock.json"), R"({"latest":1735690000})");
}

TEST_F(OfflineTest, QueueLimitWithTheDuplicateCheckFirst) {
  plant_pass();
  plant("queue.json", queue_of(4999));
  // 4999 records leave room for exactly one more, so the limit of 5000 is itself allowed.
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("new-1"))), R"({"queued":5000})");
  const auto full = bytes("queue.json");

  auto refused = offline_add(platform, entry("new-2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooMany);
  EXPECT_EQ(bytes("queue.json"), full);

  // Re-sending a queued entry succeeds at the limit and rewrites nothing.
  const auto modified = std::filesystem::last_write_time(file("queue.json"));
  // The id alone decides what is a duplicate: "new-1" was queued as another kind and is still
  // recognised. As the queue is full, success also shows that duplicates are looked for before the
  // limit is applied.
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("new-1", "visitor"))), R"({"queued":5000})");
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("r0"))), R"({"queued":5000})");
  EXPECT_EQ(bytes("queue.json"), full);
  EXPECT_EQ(std::filesystem::last_write_time(file("queue.json")), modified);

  // A queue that somehow holds more is never grown further.
  plant("queue.json", queue_of(5001));
  EXPECT_EQ(offline_add(platform, entry("new-3")).error(), kTooMany);
  // Ids count from 0, so r5000 is the last of the 5001 records. A duplicate is answered with the
  // true count even above the limit.
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("r5000"))), R"({"queued":5001})");
}

TEST_F(OfflineTest, DuplicateBelowTheLimitLeavesTheFileByteIdentical) {
  plant_pass();
  plant("queue.json", R"([ {"id" : "a", "type":"checkin"} ])");  // not as we would write it
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("a"))), R"({"queued":1})");
  // A duplicate is answered without any write, so even loose spacing stays as it was.
  EXPECT_EQ(bytes("queue.json"), R"([ {"id" : "a", "type":"checkin"} ])");
}

TEST_F(OfflineTest, UnusableQueueFilesAreReplaced) {
  plant_pass();
  // Each file can be read but does not hold a JSON array; the last one is a string that merely
  // looks like an array. They count as an empty queue, and the next add starts a new one.
  const std::pair<const char*, const char*> cases[] = {
      {"object", R"({"id":"old"})"},
      {"damaged", R"([{"id":"old"},{"id")"},
      {"empty", ""},
      {"not UTF-8", "[\"\xFF\"]"},
      {"string", R"("[]")"},
  };
  for (const auto& [name, text] : cases) {
    plant("queue.json", text);
    EXPECT_EQ(to_canonical(*offline_queue(platform)), "[]") << name;
    EXPECT_EQ(to_canonical(*offline_add(platform, entry("a"))), R"({"queued":1})") << name;
    EXPECT_EQ(ids_in(parsed("queue.json")), std::vector<std::string>{"a"}) << name;
  }
}

// A canonical queue is extended in place, anything else written out again; the bytes must be what
// writing the whole queue gives either way.
TEST_F(OfflineTest, AddWritesTheWholeQueueCanonicallyWhicheverWayItIsExtended) {
  plant_pass();
  // The first three texts are in canonical form. Each of the others misses it in one respect:
  // spacing, member order, an escape, or the way a number is written.
  const std::pair<const char*, std::string> cases[] = {
      {"empty canonical", "[]"},
      {"canonical", queue_of(3)},
      {"canonical, escapes and non-ASCII",
       R"([{"id":"q\"\\\n\u0001","label":"é€😀","n":-12,"z":[true,null,{}]}])"},
      {"empty, spaced", "[ ]"},
      {"pretty-printed", "[\n  {\n    \"id\": \"a\"\n  }\n]"},
      {"unsorted members", R"([{"type":"checkin","id":"a"}])"},
      {"escaped slash", R"([{"id":"a\/b"}])"},
      {"upper-case escape", R"([{"id":"\u001F"}])"},
      {"double", R"([{"id":"a","n":1.0}])"},
      {"wide integer", R"([{"id":"a","n":12345678901234567890}])"},
  };
  for (const auto& [name, text] : cases) {
    plant("queue.json", text);
    ASSERT_TRUE(offline_add(platform, entry("new"))) << name;
    auto written = bytes("queue.json");
    ASSERT_TRUE(written) << name;
    // The expected text is the planted queue plus the record that was just written, taken from the
    // file. This way the test compares the bytes of the whole queue without spelling out the pass
    // and the time.
    auto expected = parse_json(text)->as_array();
    expected.push_back(parsed("queue.json").as_array().back());
    EXPECT_EQ(*written, to_canonical(expected)) << name;
    EXPECT_EQ(parsed("queue.json").as_array().back().at("id"), "new") << name;
  }
}

TEST_F(OfflineTest, LeftoverTemporaryFileIsIgnoredAndOverwritten) {
  plant_pass();
  plant("queue.json", R"([{"id":"a"}])");
  // The left-over file is made much longer than the new queue, so writing over it without
  // truncating would leave a tail of old bytes in queue.json.
  plant("queue.json.tmp", R"([{"id":"half-written", "pad":")" + std::string(10000, 'x'));
  EXPECT_EQ(ids_in(*offline_queue(platform)), std::vector<std::string>{"a"});
  EXPECT_EQ(to_canonical(*offline_add(platform, entry("b"))), R"({"queued":2})");
  EXPECT_EQ(ids_in(parsed("queue.json")), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(file("queue.json.tmp")));
}

TEST_F(OfflineTest, FailedQueueWriteKeepsThePreviousQueue) {
  plant_pass();
  plant("queue.json", R"([{"id":"a"}])");
  // A folder with something in it under the temporary name keeps the temporary file from being
  // created, so the write fails before queue.json can be replaced.
  std::filesystem::create_directories(file("queue.json.tmp") / "x");
  auto r = offline_add(platform, entry("b"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // Removal writes by way of the same temporary name, so it has to fail too and must leave the
  // record in place.
  auto removed = offline_remove(platform, {"a"});
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().empty());
  EXPECT_EQ(bytes("queue.json"), R"([{"id":"a"}])");
}

// A queue.json that is there but cannot be read must not be replaced by a shorter queue.
TEST_F(OfflineTest, PresentButUnreadableQueueIsNotOverwritten) {
  plant_pass();
  std::filesystem::create_directories(file("queue.json") / "inside");
  // The commands that only read treat the unreadable queue as empty and still answer. The two that
  // would write over it refuse.
  EXPECT_EQ(to_canonical(*offline_queue(platform)), "[]");
  EXPECT_EQ(offline_status(platform)->at("queue_count"), 0);
  EXPECT_EQ(offline_add(platform, entry("a")).error(), kQueueUnreadable);
  // An empty list of ids is refused as well, because offline_remove writes the queue out again
  // even when nothing is taken away.
  EXPECT_EQ(offline_remove(platform, {}).error(), kQueueUnreadable);
  EXPECT_TRUE(std::filesystem::is_directory(file("queue.json") / "inside"));
  // The status check still comes first.
  std::filesystem::remove(file("pass.json"));
  EXPECT_EQ(offline_add(platform, entry("a")).error(), kReasonNoPass);
}

// Nothing the command bridge can hand over may make queue.json unreadable afterwards: the pass
// sits one level deeper in every record than it did in the call's arguments.
TEST_F(OfflineTest, DeeplyNestedPassStillReadsBack) {
  auto args_with = [](int arrays) {
    std::string args =
        R"({"pass":{"sig":"s","business_id":"b","expires_at":"2025-02-01T00:00Z","n":)";
    args += std::string(arrays, '[') + std::string(arrays, ']') + R"(},"snapshot":null})";
    return parse_json(args);
  };
  ASSERT_FALSE(args_with(31));  // past the bridge's nesting limit
  // The outer object and the pass add two levels, so 30 arrays make 32 and pass, while 31 make 33
  // and fail. In the queue the same pass lies under the array and the record, which makes 33
  // levels, more than the arguments may have.
  auto deepest = args_with(30);
  ASSERT_TRUE(deepest);
  ASSERT_TRUE(offline_save_pass(platform, deepest->at("pass"), nullptr));
  EXPECT_TRUE(offline_add(platform, entry("a")));
  // The second add has to read the first record back. If that failed, the queue would count as
  // damaged and "a" would be lost.
  EXPECT_TRUE(offline_add(platform, entry("b")));
  EXPECT_EQ(ids_in(*offline_queue(platform)), (std::vector<std::string>{"a", "b"}));
}

// The bridge's answer to offline_queue takes a short cut for canonical files; whatever the file
// holds, the page must get the same text as from the parsed queue.
TEST_F(OfflineTest, QueueTextIsTheCanonicalQueueWhateverTheFile) {
  const std::string deep = std::string(50, '[') + std::string(50, ']');
  const std::string too_deep = std::string(70, '[') + std::string(70, ']');
  // The texts are a mix of canonical ones, valid ones in another form, and damaged ones. With the
  // array around them, the two nested cases reach 51 and 71 levels.
  const std::pair<const char*, std::string> cases[] = {
      {"canonical", R"([{"a":[1,{"b":null}],"id":"r1","type":"checkin"},{"id":"é"}])"},
      {"empty array", "[]"},
      {"spaced", R"([ {"id" : "a"} ])"},
      {"unsorted keys", R"([{"type":"checkin","id":"a"}])"},
      {"escaped slash", R"(["a\/b"])"},
      {"fraction", "[1.50]"},
      {"trailing garbage", R"([{"id":"a"}]x)"},
      {"two arrays", "[][]"},
      {"damaged", R"([{"id":"old"},{"id")"},
      {"object", R"({"id":"old"})"},
      {"not UTF-8", "[\"\xFF\"]"},
      {"empty file", ""},
      {"nested 50", "[" + deep + "]"},
      {"nested 70", "[" + too_deep + "]"},
  };
  for (const auto& [name, text] : cases) {
    plant("queue.json", text);
    auto fast = offline_queue_text(platform);
    ASSERT_TRUE(fast) << name;
    // The expected text is taken from the parsed queue and not spelled out, so both ways are held
    // to the same treatment of damaged files.
    EXPECT_EQ(*fast, to_canonical(*offline_queue(platform))) << name;
  }
  std::filesystem::remove(file("queue.json"));
  // A missing file is an empty queue too, not an error.
  EXPECT_EQ(offline_queue_text(platform).value_or("?"), "[]");
}

TEST_F(OfflineTest, QueueSurvivesExpiryAndClearing) {
  plant_pass();
  ASSERT_TRUE(offline_add(platform, entry("a")));
  // 30 * 86400 seconds moves the clock to 31 January 2025, past the end of the pass that
  // plant_pass makes by default.
  set_clock(kNewYear2025 + 30 * 86400);
  EXPECT_EQ(offline_status(platform)->at("reason"), Json(kReasonRunOut));
  ASSERT_TRUE(offline_clear_pass(platform));
  EXPECT_EQ(ids_in(*offline_queue(platform)), std::vector<std::string>{"a"});
}

// ---- offline_remove ---------------------------------------------------------------------------

TEST_F(OfflineTest, RemoveKeepsOrderAndIgnoresUnknownIds) {
  // Three elements have no text id: a number as id, no id at all, and a bare string. No request
  // can match them, so they must survive each removal.
  plant("queue.json",
        R"([{"id":"a"},{"id":7},{"id":"b"},{"x":1},{"id":"c"},{"id":"d"},"loose",{"id":"B"}])");
  struct Case {
    std::vector<std::string> ids;
    std::string after;
  };
  // The cases build on one another: each starts from the queue that the one before has left. The
  // text "7" does not match the number 7, "loose" is no id, a repeated "b" does no harm, and "B"
  // is another id than "b".
  const Case cases[] = {
      {{}, R"([{"id":"a"},{"id":7},{"id":"b"},{"x":1},{"id":"c"},{"id":"d"},"loose",{"id":"B"}])"},
      {{"b", "zzz", "b", "7", "loose"},
       R"([{"id":"a"},{"id":7},{"x":1},{"id":"c"},{"id":"d"},"loose",{"id":"B"}])"},
      {{"a", "d"}, R"([{"id":7},{"x":1},{"id":"c"},"loose",{"id":"B"}])"},
      {{"c", "B"}, R"([{"id":7},{"x":1},"loose"])"},
  };
  for (const auto& c : cases) {
    auto r = offline_remove(platform, c.ids);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes("queue.json"), c.after);
    EXPECT_EQ(r->at("queue_count"), parsed("queue.json").as_array().size());
  }
}

TEST_F(OfflineTest, RemoveWritesAnEmptyQueueWhenThereWasNone) {
  EXPECT_EQ(to_canonical(*offline_remove(platform, {"a"})), R"({"queue_count":0})");
  // The queue is written even though there was no file and nothing matched. Below, a file that
  // holds no array is replaced by an empty one in the same way.
  EXPECT_EQ(bytes("queue.json"), "[]");
  plant("queue.json", R"({"not":"an array"})");
  EXPECT_EQ(to_canonical(*offline_remove(platform, {})), R"({"queue_count":0})");
  EXPECT_EQ(bytes("queue.json"), "[]");
}

TEST_F(OfflineTest, RemoveRewritesInCanonicalForm) {
  plant("queue.json", R"([ {"type":"checkin", "id":"a"} , {"id":"b"} ])");
  // Removing nothing still rewrites the file, with sorted members and no spacing, whereas adding a
  // duplicate leaves the bytes alone.
  EXPECT_EQ(to_canonical(*offline_remove(platform, {})), R"({"queue_count":2})");
  EXPECT_EQ(bytes("queue.json"), R"([{"id":"a","type":"checkin"},{"id":"b"}])");
}

// ---- offline_open -----------------------------------------------------------------------------

TEST_F(OfflineTest, OpenNavigatesTheMainWindow) {
  EXPECT_EQ(offline_page_url(), local_url("/offline.html"));
  // No window has been created yet, so there is nothing to navigate.
  auto none = offline_open(platform);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoMainWindow);

  platform::WindowOptions options;
  options.label = "main";
  options.url = local_url("/index.html");
  ASSERT_TRUE(platform.create_window(options));
  auto main = platform.window("main");
  auto opened = offline_open(platform);
  ASSERT_TRUE(opened);
  // Success carries a JSON null; the effect shows in the window's address.
  EXPECT_TRUE(opened->is_null());
  EXPECT_EQ(main->url, local_url("/offline.html"));
  EXPECT_FALSE(std::filesystem::exists(dir()));  // touches no file

  main->fail_requests = true;
  auto failed = offline_open(platform);
  ASSERT_FALSE(failed);
  // The window's own error text is passed on unchanged.
  EXPECT_EQ(failed.error(), "window request failed");

  main->fail_requests = false;
  ASSERT_TRUE(main->close());
  // A main window that was closed counts the same as one that never existed.
  EXPECT_EQ(offline_open(platform).error(), kNoMainWindow);
}

// offline_open takes no lock: it works while another command holds it.
TEST_F(OfflineTest, OpenRunsWithoutTheOfflineLock) {
  platform::WindowOptions options;
  options.label = "main";
  ASSERT_TRUE(platform.create_window(options));
  std::lock_guard held(offline_lock());
  EXPECT_TRUE(offline_open(platform));
}

}  // namespace
}  // namespace lumora::offline

namespace lumora::offline {
namespace {

// The queue is parsed straight into the caller's arena: a copy out of the default heap would
// double the cost of every add at the queue limit.
TEST_F(OfflineTest, QueueIsParsedIntoTheGivenArena) {
  plant("queue.json", R"([{"id":"a","event":{"n":[1,2,3]}}])");
  // Declared before the queue, because the storage pointer made from its address does not own the
  // arena, which has to outlive the values kept in it.
  json::monotonic_resource arena;
  json::storage_ptr sp(&arena);
  auto queue = load_queue(dir(), sp);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.storage().get(), sp.get());
  // The element is checked besides the array, since an outer array in the arena would not prove
  // that its contents were parsed there too.
  EXPECT_EQ(queue[0].storage().get(), sp.get());
  auto read = read_queue(dir(), true, sp);
  ASSERT_TRUE(read && read->records);
  // read_queue returns its records one level further in, and these have to lie in the same arena.
  EXPECT_EQ((*read->records)[0].as_object().storage().get(), sp.get());
}

}  // namespace
}  // namespace lumora::offline
