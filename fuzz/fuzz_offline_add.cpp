// offline_add with any JSON entry against a usable pass: the call either fails with one of its
// sentences or queues a nine-member record, and queue.json always reads back as the array the
// commands see, never longer than the limit.
//   build-fuzz/fuzz/fuzz_offline_add -max_total_time=60 fuzz/corpus/entry
// Runs in /dev/shm when it exists, so the flush of every write costs nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/build_settings.hpp"
#include "offline/commands.hpp"
#include "offline/store.hpp"
#include "backends/fake/fake_platform.hpp"
#include "sys/files.hpp"

namespace {

using namespace lumora;

struct Setup {
  platform::fake::FakePlatform platform;
  std::filesystem::path dir;
  int calls = 0;
  Setup() {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    platform.root = base / ("lumora-fuzz-" + std::to_string(::getpid()));
    platform.clock = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
    auto pass = parse_json(
        R"({"sig":"s","business_id":"b","expires_at":"2025-02-01T00:00:00Z","extra":[1]})");
    if (!offline::offline_save_pass(platform, *pass, nullptr)) std::abort();
    dir = *offline::offline_dir(platform);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(platform.root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  auto entry = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  // Keep the queue small so each run stays fast.
  if (++setup.calls % 200 == 0) std::filesystem::remove(setup.dir / offline::kQueueFile);

  const auto before = offline::load_queue(setup.dir).size();
  auto result = offline::offline_add(setup.platform, *entry);
  const auto queue = offline::load_queue(setup.dir);
  if (result) {
    const auto queued = result->at("queued").as_int64();
    if (queued != static_cast<std::int64_t>(queue.size())) std::abort();
    if (queue.size() != before && queue.size() != before + 1) std::abort();
    if (queue.size() > offline::kQueueLimit) std::abort();
    if (queue.back().as_object().size() != 9) std::abort();
  } else {
    const auto& e = result.error();
    if (e != offline::kNoId && e != offline::kUnknownKind && e != offline::kTooMany) std::abort();
    if (queue.size() != before) std::abort();
  }
  // What was written reads back the same way the commands read it.
  const auto text = sys::read_file(setup.dir / offline::kQueueFile);
  if (text && !offline::read_json_file(setup.dir / offline::kQueueFile)) std::abort();
  return 0;
}
