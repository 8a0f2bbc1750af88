// Runs a script that the shell puts into pages in a real JavaScript engine (Node.js), through
// support/page_harness.js, and hands back its report. Linux builds only: the test's CMake file
// defines LUMORA_NODE and LUMORA_PAGE_HARNESS.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {

// The harness's report (see page_harness.js), or a string holding what went wrong.
inline Json run_page_script(const std::string& script, const Json& scenario) {
  TempDir tmp;
  const auto script_file = tmp.path() / "script.js";
  const auto scenario_file = tmp.path() / "scenario.json";
  std::ofstream(script_file, std::ios::binary) << script;
  std::ofstream(scenario_file, std::ios::binary) << json::serialize(scenario);
  const std::string command = std::string("'") + LUMORA_NODE + "' '" + LUMORA_PAGE_HARNESS +
                              "' '" + script_file.string() + "' '" + scenario_file.string() +
                              "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return Json("the engine failed: " + out);
  } else {
    return Json("the engine did not start");
  }
  auto report = parse_json(out);
  if (!report || !report->is_object()) return Json("no report: " + out);
  return *report;
}

}  // namespace lumora::testing
