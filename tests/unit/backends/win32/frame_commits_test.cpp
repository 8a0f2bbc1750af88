/*
 * Checks which address FrameCommits gives as a frame's document after a series of navigation
 * events. Each table row is a list of starts, cancels and commits tied together by navigation id;
 * after() replays it into a fresh FrameCommits and returns the final document().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/win32/webview/logic/frame_commits.hpp"

namespace lumora::platform::webview {
namespace {

// One navigation event as the frame's handlers see it.
struct Step {
  // Only Start uses the url; the other kinds carry an empty one.
  enum Kind { Start, Cancel, Commit } kind;
  uint64_t id;
  std::string url;
};

std::optional<std::string> after(const std::vector<Step>& steps) {
  FrameCommits commits;
  for (const auto& s : steps) {
    if (s.kind == Step::Start) commits.started(s.id, s.url);
    if (s.kind == Step::Cancel) commits.cancelled(s.id);
    // A commit passes just the id, so the address has to come from an earlier start. With starts
    // 1:a and 1:b, committing 1 gives b, the latest address under that id.
    if (s.kind == Step::Commit) commits.committed(s.id);
  }
  return commits.document();
}

// The committed document is the one ContentLoading names, never merely the last that started.
TEST(FrameCommits, TheDocumentIsTheAddressOfTheNavigationThatCommitted) {
  const std::string a = "https://app.lumora.test/a", b = "http://lumora.localhost/offline.html",
                    c = "https://pay.example/c";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // An empty string means no commit has happened yet, while nullopt means something committed
    // whose address is not known.
    std::optional<std::string> document;
  };
  const Case cases[] = {
      {"nothing seen", {}, ""},
      {"one navigation", {{Step::Start, 1, a}, {Step::Commit, 1, ""}}, a},
      {"a redirect's last hop", {{Step::Start, 1, a}, {Step::Start, 1, b}, {Step::Commit, 1, ""}}, b},
      {"a cancelled navigation leaves the document",
       {{Step::Start, 1, a}, {Step::Commit, 1, ""}, {Step::Start, 2, b}, {Step::Cancel, 2, ""}}, a},
      {"a redirect cancelled midway commits nothing",
       {{Step::Start, 1, a}, {Step::Commit, 1, ""}, {Step::Start, 2, c}, {Step::Start, 2, b},
        {Step::Cancel, 2, ""}, {Step::Commit, 2, ""}},
       std::nullopt},
      {"a commit nothing announced (about:blank, srcdoc)",
       {{Step::Start, 1, a}, {Step::Commit, 1, ""}, {Step::Commit, 7, ""}}, std::nullopt},
      {"until an announced commit",
       {{Step::Commit, 7, ""}, {Step::Start, 8, c}, {Step::Commit, 8, ""}}, c},
      {"a later start does not move the document",
       {{Step::Start, 1, a}, {Step::Commit, 1, ""}, {Step::Start, 2, c}}, a},
      {"overlapping navigations: the one that committed",
       {{Step::Start, 1, a}, {Step::Start, 2, c}, {Step::Commit, 1, ""}}, a},
      {"a commit is used once", {{Step::Start, 1, a}, {Step::Commit, 1, ""}, {Step::Commit, 1, ""}},
       std::nullopt},
  };
  // A mismatch does not stop the loop, so one run reports every failing row by its description.
  for (const auto& c : cases) EXPECT_EQ(after(c.steps), c.document) << c.what;
}

}  // namespace
}  // namespace lumora::platform::webview
