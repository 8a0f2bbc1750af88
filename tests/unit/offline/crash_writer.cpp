// Test-only: adds entries k<first>, k<first+1>, ... to the offline queue below <root> until killed,
// printing each id on its own line once offline_add has acknowledged it.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "offline/commands.hpp"
#include "backends/fake/fake_platform.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  lumora::platform::fake::FakePlatform platform;
  platform.root = argv[1];
  platform.clock = std::chrono::system_clock::time_point(std::chrono::seconds(std::atoll(argv[3])));
  for (long long i = std::atoll(argv[2]);; ++i) {
    const std::string id = "k" + std::to_string(i);
    lumora::json::object entry;
    entry["id"] = id;
    entry["type"] = "visitor";
    entry["visitor"] = {{"first_name", "Kofi"}, {"last_name", "Boateng"}, {"phone", "0244000000"}};
    auto added = lumora::offline::offline_add(platform, entry);
    if (!added) return 3;
    const std::string line = id + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
  }
}
