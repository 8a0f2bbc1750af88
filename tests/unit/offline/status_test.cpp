/*
 * Checks how the offline status follows from the pass, snapshot, queue and clock files on disk
 * together with a fake clock. The clock is tested on its own first: its reading in whole seconds,
 * then the guard that compares a reading with the latest mark kept in clock.json. A table then
 * plants combinations of files and compares the whole status as canonical text, and the last tests
 * cover when the mark is written and what makes a pass complete. The mark carries over from one
 * call to the next, so the order of calls matters within a test, and the tables plant or clear it
 * again for each case.
 */
#include "offline/status.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "offline/commands.hpp"

namespace lumora::offline {
namespace {

using testing::kNewYear2025;
using testing::OfflineTest;

// In seconds. Seven of these after kNewYear2025 give 1736294400, the number written out in the
// clock case that sits at expiry.
constexpr std::int64_t kDay = 86400;
// The pass planted by plant_pass() expires a week after kNewYear2025.
constexpr std::int64_t kExpiry = kNewYear2025 + 7 * kDay;

const std::string kNoPass(kReasonNoPass);
const std::string kRunOut(kReasonRunOut);
const std::string kTurnedBack(kReasonTurnedBack);

// 1999 ms is one whole second and a remainder that is dropped, not rounded up, hence + 1. Times
// before 1970 are clamped to 0, with or without a fraction of a second.
TEST(Clock, ReadingIsWholeSecondsAndNeverBefore1970) {
  platform::fake::FakePlatform p;
  p.clock = testing::at(kNewYear2025) + std::chrono::milliseconds(1999);
  EXPECT_EQ(read_clock(p), kNewYear2025 + 1);
  p.clock = testing::at(-1);
  EXPECT_EQ(read_clock(p), 0);
  p.clock = testing::at(-100 * kDay) + std::chrono::milliseconds(500);
  EXPECT_EQ(read_clock(p), 0);
}

class ClockGuardTest : public OfflineTest {
 protected:
  // These tests hand dir() straight to the guard, and one of them starts with no file planted, so
  // the folder is made here.
  void SetUp() override { std::filesystem::create_directories(dir()); }
};

// Only an integer that fits int64 counts as a mark. 1735689600.0 is a floating-point number and
// 18446744073709551615 is past INT64_MAX, so both read as 0, just like a cut-off, empty or missing
// file. A negative integer is returned as it stands, and other members are ignored.
TEST_F(ClockGuardTest, MarkFileReadsAsZeroUnlessAnInt64Latest) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"latest":1735689600})", 1735689600},
      {R"({"latest":-5})", -5},
      {R"({"latest":9223372036854775807})", INT64_MAX},
      {R"({"other":1,"latest":7})", 7},
      {R"({"latest":1.4e9})", 0},
      {R"({"latest":1735689600.0})", 0},
      {R"({"latest":"1735689600"})", 0},
      {R"({"latest":18446744073709551615})", 0},
      {R"({"latest":null})", 0},
      {R"({})", 0},
      {R"([1735689600])", 0},
      {R"({"latest":17356)", 0},
      {"", 0},
  };
  for (const auto& [text, mark] : cases) {
    plant("clock.json", text);
    EXPECT_EQ(read_clock_mark(dir()), mark) << text;
  }
  std::filesystem::remove(file("clock.json"));
  EXPECT_EQ(read_clock_mark(dir()), 0);
}

// A reading is accepted down to 3600 seconds behind the mark, and the guarded time is then the
// later of the two. At mark - 3600 the time is the mark itself; at mark - 3601 the reading is
// refused. Only a reading ahead of the mark, such as mark + 10, changes the file.
TEST_F(ClockGuardTest, ToleratesAnHourBehindTheMarkAndOnlyMovesItForward) {
  const std::int64_t mark = kNewYear2025;
  struct Case {
    std::int64_t reading;
    bool accepted;
    std::int64_t time;  // guarded time, or the mark when turned back
    std::int64_t mark_after;
  };
  const Case cases[] = {
      {mark + 10, true, mark + 10, mark + 10}, {mark, true, mark, mark},
      {mark - 59 * 60, true, mark, mark},      {mark - 3600, true, mark, mark},
      {mark - 3601, false, mark, mark},        {mark - 365 * kDay, false, mark, mark},
  };
  for (const auto& c : cases) {
    // Planted anew for each case, because the first one moves the mark on by 10 seconds and would
    // shift the limits of those after it. The number is kNewYear2025 written out.
    plant("clock.json", R"({"latest":1735689600})");
    const auto verdict = clock_guard(dir(), c.reading);
    EXPECT_EQ(verdict.accepted, c.accepted) << c.reading - mark;
    EXPECT_EQ(verdict.time, c.time) << c.reading - mark;
    EXPECT_EQ(read_clock_mark(dir()), c.mark_after) << c.reading - mark;
  }
}

// With no file the mark reads as 0, so the reading is ahead of it and is stored.
TEST_F(ClockGuardTest, FirstAcceptedReadingWritesTheMark) {
  ASSERT_TRUE(clock_guard(dir(), kNewYear2025).accepted);
  EXPECT_EQ(bytes("clock.json"), R"({"latest":1735689600})");
  EXPECT_FALSE(std::filesystem::exists(file("clock.json.tmp")));
}

// Signed overflow is undefined, so the guard's arithmetic has to hold at both ends of int64. With
// the lowest mark, both mark - 3600 and reading - mark would leave the range.
TEST_F(ClockGuardTest, ExtremeMarksDoNotOverflow) {
  plant("clock.json", R"({"latest":9223372036854775807})");
  EXPECT_FALSE(clock_guard(dir(), INT64_MAX - 3601).accepted);
  // Exactly an hour behind, so accepted. The refused call before it left the mark at INT64_MAX.
  EXPECT_TRUE(clock_guard(dir(), INT64_MAX - 3600).accepted);
  plant("clock.json", R"({"latest":-9223372036854775808})");
  EXPECT_TRUE(clock_guard(dir(), 0).accepted);
}

TEST_F(ClockGuardTest, FailedMarkWriteIsIgnored) {
  // The inner folder matters: an empty folder at the temporary name would simply be removed and
  // the write would go through.
  std::filesystem::create_directories(file("clock.json.tmp") / "blocker");
  const auto verdict = clock_guard(dir(), kNewYear2025);
  // The mark is a safeguard, not a condition: when it cannot be stored, the reading still counts
  // and is returned as the time.
  EXPECT_TRUE(verdict.accepted);
  EXPECT_EQ(verdict.time, kNewYear2025);
  EXPECT_FALSE(std::filesystem::exists(file("clock.json")));
}

// Status objects for a set of planted files, compared as their canonical text.
struct StatusCase {
  const char* name;
  // No value means the file does not exist, while "" plants an empty file; the table has cases for
  // both.
  std::optional<const char*> pass, snapshot, queue, clock;
  std::int64_t reading;
  std::string expected;
};

// Builds the expected text by hand, with the members in alphabetical order to match the canonical
// form. pass_members and snapshot_at are raw JSON put in as they are, and a null pointer leaves
// those members out altogether.
std::string status_text(const char* pass_members, const std::string& reason, bool usable,
                        const char* snapshot_at = nullptr, int queue = 0) {
  std::string s = "{";
  if (pass_members) s += pass_members + std::string(",");
  s += R"("has_pass":)" + std::string(pass_members ? "true" : "false");
  s += R"(,"queue_count":)" + std::to_string(queue);
  // The reason is plain text, so unlike the raw pieces it needs quoting; an empty one stands for
  // JSON null.
  s += R"(,"reason":)" + (reason.empty() ? std::string("null") : quote_json(reason));
  // nullptr means no snapshot_at member, whereas the text "null" gives a member holding null, as
  // for a snapshot that lacks generated_at.
  if (snapshot_at) s += R"(,"snapshot_at":)" + std::string(snapshot_at);
  s += R"(,"usable":)" + std::string(usable ? "true" : "false") + "}";
  return s;
}

constexpr const char* kPass =
    R"({"business_id":"biz-1","expires_at":"2025-01-08T00:00:00Z","sig":"s"})";
// What the status repeats from kPass: sig stays out of it.
constexpr const char* kPassMembers = R"("business_id":"biz-1","expires_at":"2025-01-08T00:00:00Z")";

// The reasons have an order: no pass comes first, whatever the mark says, then a clock turned
// back, then a pass run out. A pass file that does not parse counts as no pass; one that parses
// but has no usable expires_at counts as a pass that has run out, its members repeated with
// whatever type they have, or null. Without a pass the snapshot goes unmentioned, but the queue is
// still counted. A damaged queue counts as 0.
TEST_F(OfflineTest, StatusTable) {
  // Expiry is judged by the guarded time, not the raw reading. With the mark at 1736294400 and the
  // clock at 1736290800, the reading is accepted, the time becomes 1736294400, and the pass has
  // run out. With the mark at 1800000000 and the clock one second before expiry, the reading is
  // refused, and turned back is reported even though the mark is past expiry.
  const StatusCase cases[] = {
      {"nothing at all", {}, {}, {}, {}, kNewYear2025, status_text(nullptr, kNoPass, false)},
      {"no pass but snapshot, queue and a mark far ahead",
       {},
       R"({"generated_at":"x"})",
       R"([{"id":"a"},{"id":"b"}])",
       R"({"latest":9999999999})",
       kNewYear2025,
       status_text(nullptr, kNoPass, false, nullptr, 2)},
      {"empty pass file", "", {}, {}, {}, kNewYear2025, status_text(nullptr, kNoPass, false)},
      {"pass cut off",
       R"({"business_id":"biz-1","expires_at)",
       {},
       {},
       {},
       kNewYear2025,
       status_text(nullptr, kNoPass, false)},
      {"usable, no snapshot", kPass, {}, {}, {}, kNewYear2025, status_text(kPassMembers, "", true)},
      {"usable with snapshot",
       kPass,
       R"({"generated_at":"2024-12-31T09:00:00Z","people":[]})",
       R"([{"id":"a"}])",
       {},
       kNewYear2025,
       status_text(kPassMembers, "", true, R"("2024-12-31T09:00:00Z")", 1)},
      {"snapshot without generated_at",
       kPass,
       R"({"people":[]})",
       {},
       {},
       kNewYear2025,
       status_text(kPassMembers, "", true, "null")},
      {"snapshot holding null",
       kPass,
       "null",
       {},
       {},
       kNewYear2025,
       status_text(kPassMembers, "", true, "null")},
      {"snapshot generated_at is any value",
       kPass,
       R"({"generated_at":[1,{"b":2,"a":1}]})",
       {},
       {},
       kNewYear2025,
       status_text(kPassMembers, "", true, R"([1,{"a":1,"b":2}])")},
      {"unreadable snapshot",
       kPass,
       R"({"generated_at":)",
       {},
       {},
       kNewYear2025,
       status_text(kPassMembers, "", true)},
      {"one second before expiry",
       kPass,
       {},
       {},
       {},
       kExpiry - 1,
       status_text(kPassMembers, "", true)},
      {"at expiry", kPass, {}, {}, {}, kExpiry, status_text(kPassMembers, kRunOut, false)},
      {"mark at expiry, clock an hour behind",
       kPass,
       {},
       {},
       R"({"latest":1736294400})",
       kExpiry - 3600,
       status_text(kPassMembers, kRunOut, false)},
      {"turned back by 59 minutes",
       kPass,
       {},
       {},
       R"({"latest":1735700000})",
       1735700000 - 59 * 60,
       status_text(kPassMembers, "", true)},
      {"turned back by 3601 seconds",
       kPass,
       {},
       {},
       R"({"latest":1735700000})",
       1735700000 - 3601,
       status_text(kPassMembers, kTurnedBack, false)},
      {"turned back and expired",
       kPass,
       {},
       {},
       R"({"latest":1800000000})",
       1736294400 - 1,
       status_text(kPassMembers, kTurnedBack, false)},
      {"pass holding null",
       "null",
       R"({"generated_at":1})",
       {},
       {},
       kNewYear2025,
       status_text(R"("business_id":null,"expires_at":null)", kRunOut, false, "1")},
      {"pass that is an array",
       R"(["biz-1"])",
       {},
       {},
       {},
       kNewYear2025,
       status_text(R"("business_id":null,"expires_at":null)", kRunOut, false)},
      {"expires_at a number",
       R"({"business_id":"b","expires_at":1900000000,"sig":"s"})",
       {},
       {},
       {},
       kNewYear2025,
       status_text(R"("business_id":"b","expires_at":1900000000)", kRunOut, false)},
      {"expires_at unreadable",
       R"({"business_id":7,"expires_at":"soon","sig":"s"})",
       {},
       {},
       {},
       kNewYear2025,
       status_text(R"("business_id":7,"expires_at":"soon")", kRunOut, false)},
      {"pass without the members",
       R"({"other":true})",
       {},
       {},
       {},
       kNewYear2025,
       status_text(R"("business_id":null,"expires_at":null)", kRunOut, false)},
      {"queue that is an object",
       kPass,
       {},
       R"({"id":"a"})",
       {},
       kNewYear2025,
       status_text(kPassMembers, "", true)},
      {"damaged queue",
       kPass,
       {},
       R"([{"id":"a"},)",
       {},
       kNewYear2025,
       status_text(kPassMembers, "", true)},
  };
  for (const auto& c : cases) {
    // A status with a pass writes clock.json, which the next case would otherwise take for its own
    // mark.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    if (c.pass) plant("pass.json", *c.pass);
    if (c.snapshot) plant("snapshot.json", *c.snapshot);
    if (c.queue) plant("queue.json", *c.queue);
    if (c.clock) plant("clock.json", *c.clock);
    set_clock(c.reading);
    auto status = offline_status(platform);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(to_canonical(*status), c.expected) << c.name;
    // Built in key order, so even a plain serialiser writes the members in order.
    std::vector<std::string> keys;
    // The canonical text is sorted in any case, so the comparison above cannot show the order in
    // which the members were built.
    for (const auto& kv : status->as_object()) keys.emplace_back(kv.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.name;
  }
}

// With no pass there is nothing for the clock to guard, so the status neither creates a mark nor
// moves one.
TEST_F(OfflineTest, WithoutAPassTheClockFileIsNeverTouched) {
  plant("snapshot.json", R"({"generated_at":"x"})");
  set_clock(kNewYear2025);
  ASSERT_TRUE(offline_status(platform));
  EXPECT_FALSE(std::filesystem::exists(file("clock.json")));

  // A mark of 1 is far behind the clock; with a pass in place this call would have raised it to
  // 1735689600.
  plant("clock.json", R"({"latest":1})");
  ASSERT_TRUE(offline_status(platform));
  EXPECT_EQ(bytes("clock.json"), R"({"latest":1})");

  // An unreadable clock file stays as it is, too.
  plant("clock.json", "{broken");
  ASSERT_TRUE(offline_status(platform));
  EXPECT_EQ(bytes("clock.json"), "{broken");
}

// Asking for the status is not a pure read: with a pass present, a single call stores the mark.
TEST_F(OfflineTest, FirstStatusWithAPassWritesTheMark) {
  plant_pass();
  ASSERT_TRUE(offline_status(platform));
  EXPECT_EQ(bytes("clock.json"), R"({"latest":1735689600})");
}

// One mark is followed through several calls, each depending on what the one before left in
// clock.json. The pass runs until February, so expiry plays no part.
TEST_F(OfflineTest, ClockSetAheadThenCorrected) {
  plant_pass("2025-02-01T00:00:00Z");
  auto usable = [&](std::int64_t now) {
    set_clock(now);
    auto status = offline_status(platform);
    EXPECT_TRUE(status);
    // The reason is null while the pass is usable, so it is read as a string only when it is not.
    return status->at("usable").as_bool() ? std::string("usable")
                                          : std::string(status->at("reason").as_string());
  };
  const std::int64_t ahead = kNewYear2025 + 2 * kDay;
  EXPECT_EQ(usable(ahead), "usable");
  EXPECT_EQ(read_clock_mark(dir()), ahead);
  // Put right: the mark stays ahead and the clock counts as turned back ...
  EXPECT_EQ(usable(kNewYear2025), kTurnedBack);
  // One second short of the tolerance. Refused readings leave the mark alone, so waiting is what
  // brings the clock back into range.
  EXPECT_EQ(usable(ahead - 3601), kTurnedBack);
  EXPECT_EQ(read_clock_mark(dir()), ahead);
  // ... until real time comes within an hour of it; the mark then serves as the time.
  EXPECT_EQ(usable(ahead - 3600), "usable");
  EXPECT_EQ(read_clock_mark(dir()), ahead);
  // The first reading past the mark moves it again, here by 5 seconds.
  EXPECT_EQ(usable(ahead + 5), "usable");
  EXPECT_EQ(read_clock_mark(dir()), ahead + 5);
}

// Complete means an object with sig, business_id and expires_at all strings, and expires_at a date
// with a time. Empty strings and extra members are allowed, the seconds may be left out, and a
// date in the past still passes: whether the pass has expired is a separate question. Values that
// are not objects give false.
TEST(Pass, Completeness) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"sig":"s","business_id":"b","expires_at":"2025-01-01T00:00:00Z"})", true},
      {R"({"sig":"","business_id":"","expires_at":"2020-01-01T00:00Z","x":[1]})", true},
      {R"({"sig":"s","business_id":"b","expires_at":"2025-01-01"})", false},
      {R"({"sig":"s","business_id":"b","expires_at":1900000000})", false},
      {R"({"sig":1,"business_id":"b","expires_at":"2025-01-01T00:00:00Z"})", false},
      {R"({"sig":"s","business_id":null,"expires_at":"2025-01-01T00:00:00Z"})", false},
      {R"({"business_id":"b","expires_at":"2025-01-01T00:00:00Z"})", false},
      {R"({"sig":"s","expires_at":"2025-01-01T00:00:00Z"})", false},
      {R"({"sig":"s","business_id":"b"})", false},
      {R"(["s","b","2025-01-01T00:00:00Z"])", false},
      {"null", false},
      {R"("2025-01-01T00:00:00Z")", false},
  };
  // Each text has to be valid JSON, since the parsed value is used directly; the cases vary the
  // shape, not the syntax.
  for (const auto& [text, complete] : cases)
    EXPECT_EQ(is_complete_pass(*parse_json(text)), complete) << text;
}

}  // namespace
}  // namespace lumora::offline
