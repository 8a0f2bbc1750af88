// Figures for the offline queue at its limit: offline_add and offline_status against the I/O
// floor (read the same file once, write it back with fdatasync and rename), measured interleaved in
// one run so that machine load hits all of them alike, plus the JSON steps on their own.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "core/json.hpp"
#include "offline/commands.hpp"
#include "offline/store.hpp"
#include "backends/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "sys/files.hpp"

#ifdef LUMORA_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1735689600;  // 2025-01-01T00:00:00Z

// Multiplying by an odd number modulo 2^32 keeps the first eight digits different for different i,
// so no two entries share an id. The result has 32 hex digits, 8 + 8 + 16, and fits buf with its
// ending zero; i = 0 gives 00000000, then 5bd1e995, then the fixed tail.
std::string hex_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08xa3c94f1e8b7d2c6f", i * 2654435761u, i ^ 0x5bd1e995);
  return buf;
}

// A pass as the service hands it over: a long base64 signature and a few claims.
Json make_pass() {
  std::string sig;
  // 7 and 64 share no factor, so the index walks through all 64 letters before it repeats: 0, 7,
  // 14 and so on, with i = 10 giving 70 % 64 = 6, a G. The 128 steps make two full rounds.
  for (int i = 0; i < 128; ++i)
    sig += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
  json::object pass;
  pass["sig"] = sig;
  pass["business_id"] = "b7c1e2a4-5d3f-4e8a-9b6c-0f1e2d3c4b5a";
  pass["expires_at"] = "2025-01-08T00:00:00Z";
  pass["issued_at"] = "2024-12-31T18:00:00Z";
  pass["device"] = "d-4f1e8b7d";
  return pass;
}

// Every third index, 0 included, is a visitor and the rest are member check-ins. Each kind leaves
// out the other's members, which matters where main builds its records. The events repeat after
// twelve ids.
Json make_entry(int i) {
  json::object e;
  e["id"] = hex_id(i);
  json::object event;
  event["event_id"] = "evt-" + std::to_string(1000 + i % 12);
  event["event_name"] = "Sunday Service (Main Auditorium)";
  event["event_type"] = "Sunday Service";
  event["event_date"] = "2025-01-05";
  event["branch_id"] = "br-accra-central";
  e["event"] = event;
  if (i % 3 == 0) {
    e["type"] = "visitor";
    json::object v;
    v["first_name"] = "Abena";
    v["last_name"] = "Owusu-Mensah";
    v["phone"] = "+233 24 555 " + std::to_string(1000 + i % 9000);
    v["email"] = "abena.owusu" + std::to_string(i) + "@example.com";
    v["gender"] = "female";
    v["notes"] = "";
    e["visitor"] = v;
    e["check_in"] = true;
    e["label"] = "Abena Owusu-Mensah (visitor)";
  } else {
    e["type"] = "checkin";
    e["member_id"] = "mem-" + std::to_string(100000 + i);
    e["label"] = "Kwame Asante";
  }
  return e;
}

// The ids follow the same mem-100000+i numbering as the check-ins of make_entry, so low-numbered
// entries name people of this snapshot. The remainder keeps phone_last4 between 1000 and 9999,
// always four digits.
std::string make_snapshot(int people) {
  json::object snap;
  snap["generated_at"] = "2024-12-31T18:00:00Z";
  json::array ps;
  for (int i = 0; i < people; ++i) {
    json::object p;
    p["id"] = "mem-" + std::to_string(100000 + i);
    p["first_name"] = "Kwame";
    p["last_name"] = "Asante-" + std::to_string(i);
    p["member_uid"] = "LM" + std::to_string(20000 + i);
    p["phone_last4"] = std::to_string(1000 + i % 9000);
    ps.push_back(p);
  }
  snap["people"] = ps;
  snap["events"] = json::array{};
  snap["event_types"] = json::array{"Sunday Service", "Midweek Service"};
  return to_canonical(snap);
}

// Wall time, and the CPU time of this thread: on a busy machine the second shows the work itself.
struct Sample {
  Clock::duration wall;
  double cpu_ms;
};

// Both parts become milliseconds: 2 s and 500000 ns give 2000.5. Just the difference between two
// readings on the same thread is of use.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Series {
  const char* name;
  std::vector<double> ms, cpu;
  void add(Sample s) {
    ms.push_back(std::chrono::duration<double, std::milli>(s.wall).count());
    cpu.push_back(s.cpu_ms);
  }
  double pct(double p) const { return pct_of(ms, p); }
  // Takes the samples by value, so sorting leaves the recorded order alone. It picks the nearest
  // rank without interpolating: with 40 samples, p = 0.5 gives 0.5 * 39 + 0.5 = 20, and p = 0.9
  // gives 35.6, cut to index 35. The list must not be empty.
  static double pct_of(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
  }
};

// The wall clock starts last and is read first afterwards, as braces evaluate left to right, so
// the CPU readings stay out of the wall time. Work that f gives to other threads counts in the
// wall time but not in cpu_ms.
template <class F>
Sample timed(F&& f) {
  const double c0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  f();
  return {Clock::now() - t0, thread_cpu_ms() - c0};
}

// The temporary stream closes at the end of the statement, so the bytes are handed to the system
// before the next step. There is no flush to disk, which will do for putting the queue back
// between rounds.
void write_plain(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A floor of 0 leaves out the ratio, as for the floor series itself.
void print(const Series& s, double floor_p50) {
  std::printf("%-36s p50 %7.2f ms  p90 %7.2f ms  (cpu p50 %6.2f ms)", s.name, s.pct(0.5),
              s.pct(0.9), Series::pct_of(s.cpu, 0.5));
  if (floor_p50 > 0) std::printf("   %.2fx floor", s.pct(0.5) / floor_p50);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 40;
  lumora::testing::TempDir tmp;  // on the same file system as real data when TMPDIR points there
  platform::fake::FakePlatform p;
  p.root = tmp.path();
  // The clock stands still at kNow, a week before the expires_at of make_pass.
  p.clock = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  if (!offline::offline_save_pass(p, make_pass(), *parse_json(make_snapshot(2000)))) return 1;
  const auto dir = tmp.path() / "data" / std::string(build::kAppId) / "offline";

  // A queue of 4999 records: one made by offline_add, the others the same record with the
  // entry's members changed, so the file is exactly what the shell writes.
  if (!offline::offline_add(p, make_entry(0))) return 1;
  {
    auto queue = offline::load_queue(dir);
    const auto model = queue[0].as_object();
    // Starts at 1 because offline_add already queued entry 0, which gives 4999 records in all.
    for (int i = 1; i < 4999; ++i) {
      auto record = model;
      const auto entry = make_entry(i).as_object();
      // The model is a visitor record, so each of these members must be overwritten, even when the
      // entry lacks it. For i = 1, a check-in, visitor becomes null and check_in falls back to
      // true; for i = 3, a visitor, member_id becomes null.
      for (const char* key : {"id", "type", "event", "label", "member_id", "visitor", "check_in"})
        record[key] = entry.contains(key)
                          ? entry.at(key)
                          : Json(key == std::string_view("check_in") ? Json(true) : Json(nullptr));
      queue.push_back(record);
    }
    if (!offline::write_json_file(dir / "queue.json", queue)) return 1;
  }
  const auto queue_path = dir / "queue.json";
  const std::string queue_bytes = *sys::read_file(queue_path);
  std::printf("queue: 4999 records, %zu bytes (%.0f bytes per record); snapshot %zu bytes\n",
              queue_bytes.size(), static_cast<double>(queue_bytes.size()) / 4999.0,
              sys::read_file(dir / "snapshot.json")->size());

  Series floor{"I/O floor (read+write+fdatasync+mv)"}, add{"offline_add (4999 -> 5000)"},
      status{"offline_status (5000 records)"}, dup{"offline_add duplicate at 5000"};
  for (int i = 0; i < iterations; ++i) {
    // Puts the queue back to 4999 records, outside the timing. The order of the steps below
    // matters: the add brings it to 5000, and the status and the duplicate then work on that
    // length.
    write_plain(queue_path, queue_bytes);
    floor.add(timed([&] {
      auto bytes = sys::read_file(queue_path);
      if (!sys::replace_file(queue_path, dir / "queue.json.tmp", *bytes)) std::abort();
    }));
    // Numbers from 100000 up lie outside the 0 to 4998 already queued, so this id is new in each
    // round. The entry is built before the timer starts.
    const auto entry = make_entry(100000 + i);
    add.add(timed([&] {
      if (!offline::offline_add(p, entry)) std::abort();
    }));
    status.add(timed([&] {
      if (!offline::offline_status(p)) std::abort();
    }));
    // The same entry once more: its id is already in the queue, and the call must still succeed.
    dup.add(timed([&] {
      if (!offline::offline_add(p, entry)) std::abort();
    }));
  }
  const double floor_p50 = floor.pct(0.5);
  print(floor, 0);
  print(add, floor_p50);
  print(dup, floor_p50);
  print(status, floor_p50);

  // A check-in whose clock mark moves writes queue.json and clock.json: one replace after the
  // other (the floor), against both through replace_files (one flush of the folder), interleaved.
  {
    // The first 100 records of the queue the rounds above left behind, as text, so neither variant
    // pays for building it.
    const std::string hundred = [&] {
      auto queue = offline::load_queue(dir);
      queue.resize(100);
      return to_canonical(queue);
    }();
    const std::string clock = offline::clock_mark_text(kNow);
    const auto q = tmp.path() / "two" / "queue.json", c = tmp.path() / "two" / "clock.json";
    const auto qt = tmp.path() / "two" / "queue.json.tmp", ct = tmp.path() / "two" / "clock.json.tmp";
    // The folder must exist before the first replace puts its temporary file there.
    std::filesystem::create_directories(q.parent_path());
    Series apart{"queue (100) + clock, one after other"}, together{"queue (100) + clock, together"};
    for (int i = 0; i < iterations; ++i) {
      apart.add(timed([&] {
        if (!sys::replace_file(q, qt, hundred) || !sys::replace_file(c, ct, clock)) std::abort();
      }));
      together.add(timed([&] {
        // Each replacement has its own result, so both are checked; one failure ends the run
        // rather than giving a false figure.
        const sys::Replacement both[] = {{q, qt, hundred}, {c, ct, clock}};
        for (const auto& r : sys::replace_files(both))
          if (!r) std::abort();
      }));
    }
    print(apart, 0);
    print(together, apart.pct(0.5));
  }

  // The JSON steps on the 5000-record text.
  std::string full = *sys::read_file(queue_path);
  Series parse_default{"parse, default allocator"}, parse_arena{"parse, monotonic arena"},
      write_reserved{"canonical write, reserved"}, write_plain_s{"canonical write, growing"},
      boost_write{"Boost serialize (keys unsorted)"};
#ifdef LUMORA_BENCH_NLOHMANN
  Series nl_parse{"nlohmann parse"}, nl_dump{"nlohmann dump"};
#endif
  // Parsed once outside the timers, so the three write steps serialize the same value and carry no
  // parsing cost.
  const auto parsed = *parse_json(full);
  for (int i = 0; i < iterations; ++i) {
    parse_default.add(timed([&] {
      if (!parse_json(full)) std::abort();
    }));
    parse_arena.add(timed([&] {
      // The arena lives inside the timed block, so setting it up and freeing it count too. The
      // parsed value is a temporary that is gone before the arena is.
      json::monotonic_resource arena;
      if (!parse_json(full, json::storage_ptr(&arena))) std::abort();
    }));
    write_reserved.add(timed([&] {
      std::string out;
      // Room for the input's size and 4096 bytes more, so the string need not grow while the
      // output stays within that; the next step shows the cost of growing.
      out.reserve(full.size() + 4096);
      append_canonical(out, parsed);
    }));
    write_plain_s.add(timed([&] { (void)to_canonical(parsed); }));
    boost_write.add(timed([&] { (void)json::serialize(parsed); }));
#ifdef LUMORA_BENCH_NLOHMANN
    // Declared outside the timed blocks because the dump needs the parsed tree; freeing it
    // therefore falls in neither figure.
    nlohmann::json nj;
    nl_parse.add(timed([&] { nj = nlohmann::json::parse(full); }));
    nl_dump.add(timed([&] { (void)nj.dump(); }));
#endif
  }
  std::printf("JSON steps on %zu bytes:\n", full.size());
  for (const Series* s :
       {&parse_default, &parse_arena, &write_reserved, &write_plain_s, &boost_write})
    print(*s, 0);
#ifdef LUMORA_BENCH_NLOHMANN
  print(nl_parse, 0);
  print(nl_dump, 0);
#endif
  return 0;
}
