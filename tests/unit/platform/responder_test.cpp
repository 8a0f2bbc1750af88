#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace lumora::platform {
namespace {

struct Answers {
  std::vector<std::string> got;
  Responder::Sink sink() {
    return [this](bool ok, std::string payload) { got.push_back((ok ? "ok " : "err ") + payload); };
  }
};

// Every way a responder changes hands leaves exactly one answer, from the last holder.
TEST(Responder, AnswersOnceWhateverWayItIsMoved) {
  {
    Answers a;
    Responder first(a.sink());
    Responder second(std::move(first));
    EXPECT_TRUE(first.answered());  // NOLINT(bugprone-use-after-move): the state is specified
    first.reject("from the moved-from one");
    second.resolve(Json(1));
    second.reject("twice");
    EXPECT_EQ(a.got, std::vector<std::string>{"ok 1"});
  }
  {
    Answers a, b;
    Responder target(a.sink());
    Responder source(b.sink());
    target = std::move(source);      // target's own call is dropped, answered with an error
    EXPECT_TRUE(source.answered());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.got, std::vector<std::string>{"err The call was dropped."});
    target.resolve(Json("x"));
    EXPECT_EQ(b.got, std::vector<std::string>{"ok \"x\""});
  }
  {
    Answers a;
    { Responder dropped(a.sink()); }
    EXPECT_EQ(a.got, std::vector<std::string>{"err The call was dropped."});
  }
}

}  // namespace
}  // namespace lumora::platform
