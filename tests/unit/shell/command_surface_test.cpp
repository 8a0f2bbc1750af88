/*
 * Drives the commands a page can call, from the raw argument text down to the bodies, against a
 * fake platform rooted in a temporary folder. The tests enter at three depths: run_command checks
 * the name and the arguments, handle_command puts the access check in front of that, and
 * dispatch_page_call also parses the text first. Answers come back through a Responder, and the
 * tests count them because a page must get exactly one. Refusals are compared word for word, and
 * some tests also look on disk to see that a refused command wrote nothing.
 */
#include "shell/command_surface.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "access/manifest.hpp"
#include "config/build_settings.hpp"
#include "backends/fake/fake_platform.hpp"
#include "screens/outputs.hpp"
#include "support/local_origin.hpp"
#include "support/temp_dir.hpp"

namespace lumora::shell {
namespace {

using lumora::test::local_url;

// Dereferences the parse result unchecked, so it takes only valid JSON; broken text is tested
// through dispatch_page_call instead.
Json args(std::string_view text) { return *parse_json(text); }

class CommandSurface : public ::testing::Test {
 protected:
  // The body runs after all members are built, so tmp already has its path when p is pointed at
  // it. Every folder the fake hands out then lies inside the temporary one.
  CommandSurface() { p.root = tmp.path(); }

  // The count starts at zero, so a command that never answers shows up as 0 and a double answer as
  // 2, which ok and payload alone would not reveal.
  struct Answer {
    int count = 0;
    bool ok = false;
    std::string payload;
  };
  // Sends one command through handle_command and returns what the responder received. The lambda
  // holds a reference to the local a, so this works only for commands that answer before
  // handle_command returns; a later answer would write to a variable that is gone.
  Answer call(std::string name, std::string_view arg_text, platform::Caller caller) {
    Answer a;
    platform::CommandCall c{std::move(name), args(arg_text), std::move(caller),
                            platform::Responder([&](bool ok, std::string payload) {
                              ++a.count;
                              a.ok = ok;
                              a.payload = std::move(payload);
                            })};
    handle_command(ctx, std::move(c));
    return a;
  }
  // The two kinds of page allowed in the main window: the application's own local page, and the
  // remote service page. They differ only in address, so a different outcome for the same command
  // comes from the address.
  static platform::Caller local() { return {"main", local_url("/index.html"), true}; }
  static platform::Caller service() {
    return {"main", "https://app." + std::string(build::kServiceDomain) + "/admin", true};
  }

  // Members are destroyed in reverse order, so the folder outlives the platform and outputs that
  // use it. The context comes last because it is built from both.
  testing::TempDir tmp;
  platform::fake::FakePlatform p;
  screens::Outputs outputs;
  const CommandContext ctx{p, outputs};
};

// The expected length comes from the manifest's own list, so adding a command means changing both
// lists, in the same position.
TEST(CommandTable, ThirteenUniqueNamesInTheManifestOrder) {
  auto table = command_table();
  // Has to stop the test on a mismatch, since the loop below indexes both lists with one counter.
  ASSERT_EQ(table.size(), std::size(access::kShellCommands));
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(table[i].name, access::kShellCommands[i]);
  EXPECT_EQ(duplicate_name(table), std::nullopt);

  // Works on a copy with the fourth entry appended again, so duplicate_name must report exactly
  // that entry's name.
  std::vector<CommandSpec> twice(table.begin(), table.end());
  twice.push_back(table[3]);
  EXPECT_EQ(duplicate_name(twice), table[3].name);
}

// The value is shown only for scalars; arrays and objects are named by kind, and null stands
// alone. 18446744073709551615 is the largest unsigned 64-bit number and must not turn negative or
// into floating point. 2.0 stays floating point although it is whole, and quotes inside a string
// are escaped again.
TEST(CommandTable, TypeMismatchDescriptions) {
  struct Case {
    std::string json, text;
  };
  const std::vector<Case> cases = {
      {"7", "integer `7`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e300", "floating point `1e+300`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
      {R"("a \"q\"")", R"(string "a \"q\"")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_unexpected(args(c.json)), c.text) << c.json;
}

// Only the first failing argument is reported, in the order of the command's table entry and not
// of the JSON text. With {"screen":7} the message is about the missing kind, and the wrong type of
// screen is never mentioned. Keys match by case, so "Entry" does not supply entry.
TEST_F(CommandSurface, ArgumentsAreCheckedInTableOrderBeforeTheBody) {
  const std::string expect_str = ", expected a string";
  struct Case {
    std::string name, args, error;  // error "": the body ran
  };
  const std::vector<Case> cases = {
      {"offline_save_pass", "{}",
       "invalid args `pass` for command `offline_save_pass`: command offline_save_pass missing "
       "required key pass"},
      {"offline_save_pass", R"({"pass":{}})",
       "invalid args `snapshot` for command `offline_save_pass`: command offline_save_pass "
       "missing required key snapshot"},
      {"offline_save_pass", R"({"snapshot":{}})",
       "invalid args `pass` for command `offline_save_pass`: command offline_save_pass missing "
       "required key pass"},
      {"offline_add", R"({"Entry":{}})",
       "invalid args `entry` for command `offline_add`: command offline_add missing required "
       "key entry"},
      {"offline_remove", "{}",
       "invalid args `ids` for command `offline_remove`: command offline_remove missing "
       "required key ids"},
      {"offline_remove", R"({"ids":["a",3,"b"]})",
       "invalid args `ids` for command `offline_remove`: invalid type: integer `3`" + expect_str},
      {"offline_remove", R"({"ids":"a"})",
       "invalid args `ids` for command `offline_remove`: invalid type: string \"a\", expected a "
       "sequence"},
      {"offline_remove", R"({"ids":null})",
       "invalid args `ids` for command `offline_remove`: invalid type: null, expected a "
       "sequence"},
      {"screens_open_output", R"({"kind":7,"screen":"x"})",
       "invalid args `kind` for command `screens_open_output`: invalid type: integer `7`" +
           expect_str},
      {"screens_open_output", R"({"screen":7})",
       "invalid args `kind` for command `screens_open_output`: command screens_open_output "
       "missing required key kind"},
      {"screens_open_output", R"({"kind":"audience"})",
       "invalid args `screen` for command `screens_open_output`: command screens_open_output "
       "missing required key screen"},
      {"screens_close_output", R"({"kind":true})",
       "invalid args `kind` for command `screens_close_output`: invalid type: boolean `true`" +
           expect_str},
      {"screens_close_output", R"({"kind":{"a":1}})",
       "invalid args `kind` for command `screens_close_output`: invalid type: map" + expect_str},
      // Present values of the listed types reach the body, null included.
      {"offline_save_pass", R"({"pass":null,"snapshot":null})", ""},
      {"offline_add", R"({"entry":null})", ""},
      {"offline_remove", R"({"ids":[]})", ""},
      {"offline_status", R"({"unrelated":1,"ids":5,"pass":null})", ""},
      {"screens_close_output", R"({"kind":"audience"})", ""},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one is empty when the name is unknown, the inner one
    // holds the body's value or an error text.
    auto r = run_command(ctx, c.name, args(c.args));
    ASSERT_TRUE(r) << c.name;
    if (c.error.empty()) {
      // A body that was reached may still fail for reasons of its own, so only an error that
      // begins as an argument refusal counts against the case.
      EXPECT_FALSE(!*r && r->error().starts_with("invalid args")) << c.name << " " << c.args;
    } else {
      ASSERT_FALSE(*r) << c.name << " " << c.args;
      EXPECT_EQ(r->error(), c.error);
    }
  }
  // A refused argument means no body ran: nothing was written.
  EXPECT_FALSE(
      std::filesystem::exists(tmp.path() / "data" / build::kAppId / "offline" / "pass.json"));
}

// An unknown name gives an empty outer result, not an error text. The s suffix matters: a literal
// without it would end at the NUL, and "offline_status\0whatever" would turn into the real command
// name.
TEST_F(CommandSurface, NamesOutsideTheTableAreDeclined) {
  using namespace std::string_literals;
  // Same length and same bytes: a name with a NUL or a replacement character after a command's
  // name is not that command.
  for (std::string name :
       {"Offline_Status"s, "offline_status "s, "screens"s, ""s, "offline_status\0whatever"s,
        "offline_status\0"s, "offline_status\xEF\xBF\xBD"s, "offline_statu"s})
    EXPECT_FALSE(run_command(ctx, name, args("{}"))) << name;
}

// The calls come from the service page, so this also shows that it may use the screen commands.
// Closing an output that is not open succeeds with null. Output kinds match by case, so "Audience"
// is unknown.
TEST_F(CommandSurface, ScreenCommandsReachTheirBodies) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"screens_list", "{}", true,
       R"([{"height":1080,"id":"FAKE-1|0,0|1920x1080","name":"FAKE-1","primary":true,)"
       R"("scale":1.0,"width":1920,"x":0,"y":0}])"},
      {"screens_outputs", "{}", true,
       R"([{"kind":"audience","open":false,"screen":null,"screenName":null,"visible":false,)"
       R"("waiting":false},{"kind":"stage","open":false,"screen":null,"screenName":null,)"
       R"("visible":false,"waiting":false}])"},
      {"screens_close_output", R"({"kind":"audience"})", true, "null"},
      {"screens_close_output", R"({"kind":"Audience"})", false,
       "Unknown output (use audience or stage)."},
      {"screens_open_output", R"({"kind":"stage","screen":"HDMI-9"})", false,
       "That screen isn't connected any more. Choose another one."},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args, service());
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.ok, c.ok) << c.name;
    EXPECT_EQ(answer.payload, c.payload) << c.name;
  }
}

TEST_F(CommandSurface, HandlerChecksAccessFirstAndAnswersOnce) {
  auto info = call("desktop_install_info", "{}", local());
  EXPECT_EQ(info.count, 1);
  ASSERT_TRUE(info.ok) << info.payload;
  EXPECT_TRUE(parse_json(info.payload)->as_object().contains("install_id"));

  // Arguments the command does not declare are ignored rather than refused.
  auto status = call("offline_status", R"({"junk":[1,2,3]})", service());
  EXPECT_EQ(status.count, 1);
  EXPECT_TRUE(status.ok) << status.payload;
  EXPECT_TRUE(parse_json(status.payload)->is_object());

  struct Refused {
    std::string name;
    platform::Caller caller;
  };
  // Both the window label and the address count: a popup showing the local page is refused, and so
  // is an output window showing the service page. The service page may call offline_status but not
  // offline_add. The explicit length 23 is 14 letters, the NUL and 8 more, without which the
  // string would end at the NUL and be a permitted name.
  const std::vector<Refused> refused = {
      {"offline_add", service()},
      {"desktop_install_info", service()},
      {"Offline_Status", local()},
      {std::string("offline_status\0whatever", 23), local()},
      {"offline_status", {"popup-0", local_url("/index.html"), true}},
      {"screens_list", {"output-audience", service().frame_url, true}},
      {"plugin:dialog|message", local()},
  };
  for (const auto& r : refused) {
    // The arguments include a valid entry, so offline_add cannot be failing for a missing key; the
    // refusal must come from the access check.
    auto answer = call(r.name, R"({"entry":{"id":"x"}})", r.caller);
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "Command " + r.name + " not allowed by ACL");
  }
  // The refused offline_add wrote no queue.
  EXPECT_FALSE(
      std::filesystem::exists(tmp.path() / "data" / build::kAppId / "offline" / "queue.json"));
}

TEST_F(CommandSurface, BodyErrorsReachThePageUnchanged) {
  // Makes the fake fail when asked for its data folder. The context was built earlier, yet the
  // commands see the change because it refers to p.
  p.data_dir_error = "no data folder here";
  for (const char* name : {"desktop_install_info", "offline_queue"}) {
    auto answer = call(name, "{}", local());
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "no data folder here") << name;
  }
}

TEST_F(CommandSurface, QueueIsAnsweredInCanonicalForm) {
  const auto dir = tmp.path() / "data" / build::kAppId / "offline";
  std::filesystem::create_directories(dir);
  // Each pair is the file's content and the expected answer. Key order and spacing are normalised,
  // and a file cut off in the middle is answered as an empty queue, still with success.
  for (const auto& [file, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"([{"id":"a","type":"checkin"}])", R"([{"id":"a","type":"checkin"}])"},
           {R"([ {"type":"checkin", "id":"a"} ])", R"([{"id":"a","type":"checkin"}])"},
           {R"([{"id":)", "[]"}}) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the command reads them. Truncating keeps the longer text of an earlier case from
    // trailing behind a shorter one.
    std::ofstream(dir / "queue.json", std::ios::binary | std::ios::trunc) << file;
    auto got = call("offline_queue", "{}", local());
    EXPECT_EQ(got.count, 1);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.payload, answer) << file;
  }
}

// The core reads what the backend carried: arguments that are not an object count as {}, broken
// text and too-deep nesting each get their own sentence.
TEST_F(CommandSurface, PageCallArgumentTexts) {
  // Builds text with exactly the given nesting: nested(3) is {"kind":[[]]}, one object and two
  // arrays. Depth must be at least 1, or the string length would wrap around.
  auto nested = [](int depth) {  // the object itself is one level
    return R"({"kind":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string missing =
      "invalid args `kind` for command `screens_open_output`: command screens_open_output missing "
      "required key kind";
  const std::string broken =
      "The arguments of screens_open_output cannot be read: they hold broken text.";
  const std::string too_deep = "The arguments of screens_open_output are nested too deeply.";
  struct Case {
    std::string text, payload;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"a","screen":"b"})", "Unknown output (use audience or stage)."},
      {"[1]", missing},
      {"7", missing},
      {"null", missing},
      {R"("x")", missing},
      {R"({"kind":"\ud800"})", broken},
      {"{", broken},
      {"", broken},
      {nested(32),
       "invalid args `kind` for command `screens_open_output`: invalid type: sequence, expected "
       "a string"},
      {nested(33), too_deep},
      {nested(200000), too_deep},
  };
  for (const auto& c : cases) {
    // Shortened because the deepest case is about 400,000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    Answer a;
    dispatch_page_call(ctx, platform::PageCall{"screens_open_output", c.text, service(),
                                               platform::Responder([&](bool ok, std::string text) {
                                                 ++a.count;
                                                 a.ok = ok;
                                                 a.payload = std::move(text);
                                               })});
    EXPECT_EQ(a.count, 1);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.payload);
  }
}

// The text parses and offline_status needs no arguments, so only the caller can be the cause of
// this refusal. It reads the same as one from handle_command, so a page sees one wording on either
// path.
TEST_F(CommandSurface, PageCallFromARefusedFrameGetsTheAclSentence) {
  Answer a;
  dispatch_page_call(ctx, platform::PageCall{"offline_status",
                                             "{}",
                                             {"popup-1", local_url("/index.html"), true},
                                             platform::Responder([&](bool ok, std::string text) {
                                               ++a.count;
                                               a.ok = ok;
                                               a.payload = std::move(text);
                                             })});
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Command offline_status not allowed by ACL");
}

// One click moves the window and two toggle maximising, but only for the main window on an address
// the manifest lists. The match is on the whole origin: http instead of https, the bare domain
// without "app.", or a port added to the local address each give None.
TEST(DragRegion, TheManifestDecides) {
  using platform::DragAction;
  const std::string service = "https://app." + std::string(build::kServiceDomain) + "/admin";
  struct Case {
    platform::Caller caller;
    unsigned clicks;
    DragAction want;
  };
  const std::vector<Case> cases = {
      {{"main", local_url("/index.html"), true}, 1, DragAction::Move},
      {{"main", local_url("/index.html"), true}, 2, DragAction::ToggleMaximize},
      {{"main", service, true}, 1, DragAction::Move},
      {{"main", service, true}, 2, DragAction::ToggleMaximize},
      {{"popup-1", local_url("/index.html"), true}, 1, DragAction::None},
      {{"popup-1", service, true}, 2, DragAction::None},
      {{"main", "http://app." + std::string(build::kServiceDomain) + "/", true},
       1,
       DragAction::None},
      {{"main", "https://" + std::string(build::kServiceDomain) + "/", true}, 1, DragAction::None},
      {{"main", "https://evil.example/", true}, 2, DragAction::None},
      {{"main", local_url(":8080/index.html"), true}, 1, DragAction::None},
  };
  for (const auto& c : cases) {
    // Names the label and address in a failure, since several cases differ in only one of them.
    SCOPED_TRACE(c.caller.window_label + " " + c.caller.frame_url);
    EXPECT_EQ(drag_region_action(c.caller, c.clicks), c.want);
  }
}

}  // namespace
}  // namespace lumora::shell
