// Runs a script that the shell puts into pages in a real JavaScript engine (Node.js), through
// support/page_harness.js, and hands back its report; or a test's own runner script. Linux builds
// only: the test's CMake file defines LUMORA_NODE (and LUMORA_PAGE_HARNESS for the harness).
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {

#ifdef LUMORA_NODE
inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What Node printed (stdout and stderr) and its exit status.
struct NodeRun {
  int status = -1;
  std::string output;
};

// Runs `runner` in Node. `files` (name, text) are written first, beside it, and their paths are
// the runner's first arguments, in order; `args` follow.
inline NodeRun run_node(const std::string& runner,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::vector<std::string>& args = {}) {
  TempDir tmp;
  std::ofstream(tmp.path() / "runner.js", std::ios::binary) << runner;
  std::string command =
      shell_quoted(LUMORA_NODE) + " " + shell_quoted((tmp.path() / "runner.js").string());
  for (const auto& [name, text] : files) {
    std::ofstream(tmp.path() / name, std::ios::binary) << text;
    command += " " + shell_quoted((tmp.path() / name).string());
  }
  for (const auto& a : args) command += " " + shell_quoted(a);
  command += " 2>&1";
  NodeRun run;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
    run.status = ::pclose(p);
  }
  return run;
}
#endif

#ifdef LUMORA_PAGE_HARNESS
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
#endif

}  // namespace lumora::testing
