// The page host's portable half: the one page-side call function both backends serve, the plans
// for new windows and downloads, and the local scheme's answer for a backend that gets every
// request of the scheme.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "config/build_settings.hpp"
#include "config/local_answer.hpp"
#include "platform/bridge_text.hpp"
#include "platform/page_host/page_script.hpp"
#include "platform/page_host/plans.hpp"
#include "platform/page_host/print_gate.hpp"
#include "backends/win32/webview/logic/bridge_logic.hpp"
#include "support/page_script.hpp"

namespace lumora::platform::page_host {
namespace {

namespace text = bridge_text;

TEST(PageScript, EveryMarkIsFilledAndBothWorldsCarryTheSameCallFunction) {
  // Matches a placeholder of capitals and underscores between two at signs; one left in the text
  // would reach the page as broken script.
  const std::regex mark("@[A-Z_]+@");
  const std::string& call = page_script::call_function();
  EXPECT_FALSE(std::regex_search(call, mark)) << call;
  const std::string document = webview::document_script("");
  EXPECT_FALSE(std::regex_search(document, mark)) << document;
  // The search is for the exact text, so even a change of indentation while embedding fails here.
  // That keeps the two engines from drifting apart.
  EXPECT_NE(document.find(call), std::string::npos)
      << "the WebView2 document script does not embed the shared call function";
  // Sentences are searched for in their quoted form, since that is how they stand in the script; a
  // raw search would miss one holding a quote or a backslash.
  for (auto sentence : {text::kNameNotText, text::kNotAllowedBefore, text::kNotAllowedAfter,
                        text::kArgsNotJsonBefore, text::kArgsNotJsonAfter})
    EXPECT_NE(call.find(page_script::quote_sentence(sentence)), std::string::npos) << sentence;
  // These two are required of the document script, not of the shared call function.
  for (auto sentence : {text::kNoBridge, text::kAnswerUnreadable})
    EXPECT_NE(document.find(page_script::quote_sentence(sentence)), std::string::npos) << sentence;
}

TEST(PageScript, SentencesBecomeStringLiteralsWhateverTheyHold) {
  EXPECT_EQ(page_script::quote_sentence("plain"), "\"plain\"");
  EXPECT_EQ(page_script::quote_sentence("a \"b\" \\ c\n"), "\"a \\\"b\\\" \\\\ c\\u000a\"");
}

#ifdef LUMORA_NODE
// The call function run in Node with the GTK world's kind of transport (a native send): what
// travels and what is refused before anything leaves the page, in the shared sentences.
TEST(PageScript, TheCallFunctionSendsPlainCallsAndRefusesTheRestInTheSharedSentences) {
  const auto q = [](std::string_view s) { return page_script::quote_sentence(s); };
  std::ostringstream runner;
  runner  << "const T = {nameNotText: " << q(text::kNameNotText)
        << ", before: " << q(text::kNotAllowedBefore) << ", after: " << q(text::kNotAllowedAfter)
        << ", argsBefore: " << q(text::kArgsNotJsonBefore)
        << ", argsAfter: " << q(text::kArgsNotJsonAfter) << "};\n"
        << R"JS(
const src = require('fs').readFileSync(process.argv[2], 'utf8');
const invoke = (0, eval)(src)(function (name, text, resolve) { resolve('sent ' + name + ' ' + text); });
const show = JSON.stringify;
// Replaced after the function was made, as a page script could: the call must not notice.
JSON.stringify = () => '"hijacked"';
const cyclic = {}; cyclic.self = cyclic;
const refusedName = (n) => 'refused ' + T.before + n + T.after;
const refusedArgs = (n) => 'refused ' + T.argsBefore + n + T.argsAfter;
const cases = [
  ['a plain call', 'offline_status', {a: 1}, 'sent offline_status {"a":1}'],
  ['no arguments', 'offline_status', undefined, 'sent offline_status {}'],
  ['a surrogate pair', 'a\uD83D\uDE00', null, 'sent a\uD83D\uDE00 {}'],
  ['a name that is not text', 5, {}, 'refused ' + T.nameNotText],
  ['a NUL in the name', 'offline_status\u0000x', {}, refusedName('offline_status\u0000x')],
  ['a lone high surrogate', 'a\uD800b', {}, refusedName('a\uD800b')],
  ['a lone low surrogate', 'a\uDC00', {}, refusedName('a\uDC00')],
  ['a high surrogate at the end', 'a\uD800', {}, refusedName('a\uD800')],
  ['a BigInt argument', 'x', {n: 1n}, refusedArgs('x')],
  ['cyclic arguments', 'x', cyclic, refusedArgs('x')],
];
(async () => {
  let bad = 0;
  for (const [what, name, args, want] of cases) {
    const got = await invoke(name, args).then((v) => v, (e) => 'refused ' + e);
    if (got !== want) { bad++; console.log(what + ': got ' + show(got)); }
  }
  if (!bad) console.log('OK');
})();
)JS";
  const auto run =
      lumora::testing::run_node(runner.str(), {{"factory.js", page_script::call_function()}});
  // Both checks are needed: mismatches are printed without changing the exit status, and "OK"
  // appears only if every case matched.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "OK\n");
}
#endif

TEST(Plans, ThePageGetsANewWindowOnlyWhenTheCoreDescribedOne) {
  EXPECT_EQ(popup_action(std::nullopt), PopupAction::Refuse);
  // Default options are enough for Create: what counts is that options are present, not what they
  // hold.
  EXPECT_EQ(popup_action(WindowOptions{}), PopupAction::Create);
}

TEST(Plans, ADownloadKeepsTheToolkitsChoiceOnlyWhereThatIsSafe) {
  const std::filesystem::path reserved("/d/report (1).pdf");
  struct Case {
    const char* what;
    // Three states: no value leaves the choice to the toolkit, an empty path refuses the download,
    // and any other path is a file already reserved for it.
    std::optional<std::filesystem::path> decided;
    bool proposed_usable;
    DownloadPlan::Kind kind;
  };
  // proposed_usable matters only while nothing was decided: true keeps the proposal, false
  // cancels. A reserved path wins either way.
  const Case cases[] = {
      {"left to the toolkit", std::nullopt, true, DownloadPlan::KeepProposed},
      {"left to a toolkit whose choice is taken", std::nullopt, false, DownloadPlan::Cancel},
      {"refused by the core", std::filesystem::path(), true, DownloadPlan::Cancel},
      {"a reserved file", reserved, true, DownloadPlan::UseReserved},
      {"a reserved file, toolkit's taken", reserved, false, DownloadPlan::UseReserved},
  };
  for (const auto& c : cases) {
    auto plan = download_plan(c.decided, c.proposed_usable);
    EXPECT_EQ(plan.kind, c.kind) << c.what;
    // The path is compared for this kind alone; the table makes no promise about it for the
    // others.
    if (c.kind == DownloadPlan::UseReserved) {
      EXPECT_EQ(plan.path, reserved) << c.what;
    }
  }
}

// Compares name and value exactly, case included, although HTTP header names ignore case; the
// answers must therefore use this spelling.
bool has_header(const config::LocalAnswer& a, std::string_view name, std::string_view value) {
  for (const auto& [n, v] : a.headers)
    if (n == name && v == value) return true;
  return false;
}

TEST(SchemeAnswer, EveryRequestOfTheSchemeIsAnsweredHereWithTheSameHeaders) {
  // Taken from the build settings, so the table below holds for whatever scheme and host the build
  // is given.
  const std::string scheme(build::kLocalScheme), host(build::kLocalHost);
  auto upper = [](std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Gives the two hex digits of a byte: 'p' is 0x70 and becomes "70", so "%" in front makes its
  // percent-encoded form. Masking with 15 also keeps the index in range where char is signed.
  auto hex = [](char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[(c >> 4) & 15], kDigits[c & 15]};
  };
  // Echoes the path it is given, so a body of "page /index.html" shows both that the page source
  // was asked and with which path.
  auto serve = [](std::string_view path) {
    return LocalResponse{200, "text/html; charset=utf-8", "page " + std::string(path), {}};
  };
  struct Case {
    std::string url, method;
    int status;
    std::string body;
  };
  // Another spelling of the local host (upper case, an escape, a port, a trailing dot, user info)
  // gets 400, while a different host gets 404. The scheme may be in upper case. HEAD keeps the
  // status of GET but has an empty body, for errors as well.
  const Case cases[] = {
      {scheme + "://" + host + "/index.html", "GET", 200, "page /index.html"},
      {scheme + "://" + host + "/index.html", "HEAD", 200, ""},
      {scheme + "://" + host + "/index.html", "POST", 405, "Method not allowed"},
      {scheme + "://u@" + host + "/index.html", "GET", 400, "Bad request"},
      // Look-alikes of the local host are answered here, and never with a page.
      {scheme + "://" + upper(host) + "/index.html", "GET", 400, "Bad request"},
      {scheme + "://" + upper(host.substr(0, 1)) + host.substr(1) + "/index.html", "GET", 400,
       "Bad request"},
      {scheme + "://" + host.substr(0, host.size() - 1) + "%" + hex(host.back()) + "/index.html",
       "GET", 400, "Bad request"},
      {scheme + "://" + host + "./index.html", "GET", 400, "Bad request"},
      {scheme + "://" + host + ":/index.html", "GET", 400, "Bad request"},
      {scheme + "://" + host + ":80/index.html", "GET", 400, "Bad request"},
      {scheme + "://@" + host + "/index.html", "GET", 400, "Bad request"},
      {upper(scheme) + "://" + host + "/index.html", "GET", 200, "page /index.html"},
      {scheme + "://elsewhere.example/index.html", "GET", 404, "Not found"},
      {scheme + "://elsewhere.example/index.html", "HEAD", 404, ""},
  };
  for (const auto& c : cases) {
    auto a = config::answer_scheme_request(c.url, c.method, serve);
    EXPECT_EQ(a.status, c.status) << c.url << " " << c.method;
    EXPECT_EQ(a.body, c.body) << c.url << " " << c.method;
    // Checked on every row, so error answers must carry these headers just as pages do.
    EXPECT_TRUE(has_header(a, "Cache-Control", "no-store")) << c.url;
    EXPECT_TRUE(has_header(a, "X-Content-Type-Options", "nosniff")) << c.url;
    EXPECT_FALSE(a.reason.empty()) << c.url;
  }
}

// A story per row: what happens to a page, then whether its print() and the user's print key
// would open the dialog.
TEST(PrintGate, APageThatPrintsOnATimerCannotBringTheDialogBackUntilTheUserActs) {
  // All steps act on one gate in order, so each row starts from the state the row before left
  // behind; moving or removing a row changes the later ones.
  struct Step {
    const char* what;
    std::function<void(PrintGate&)> act;
    // The answers expected from admit() after the step, for the page's print() and for the user's
    // key.
    bool page, user;
  };
  auto open_and_end = [](PrintEnd end) {
    // Captures end by value, because the returned function runs long after this helper has
    // returned.
    return [end](PrintGate& g) {
      g.opened();
      g.closed(end);
    };
  };
  // The "printed" row only closes, since the row before left the dialog open. A cancel shuts out
  // the page but not the user, until a key other than Escape, a pointer press or a navigation
  // lifts it. A dialog that ended as Printed or Ended leaves the page free to ask again.
  const Step steps[] = {
      {"a fresh page", [](PrintGate&) {}, true, true},
      {"while a dialog is open", [](PrintGate& g) { g.opened(); }, false, false},
      {"printed", [](PrintGate& g) { g.closed(PrintEnd::Printed); }, true, true},
      {"the user cancelled", open_and_end(PrintEnd::Cancelled), false, true},
      {"Escape in the page is no activation", [](PrintGate& g) { g.input(PageInput::EscapeKey); },
       false, true},
      {"a key in the page", [](PrintGate& g) { g.input(PageInput::Key); }, true, true},
      {"cancelled again", open_and_end(PrintEnd::Cancelled), false, true},
      {"a click in the page", [](PrintGate& g) { g.input(PageInput::PointerPress); }, true, true},
      {"cancelled once more", open_and_end(PrintEnd::Cancelled), false, true},
      {"another document", [](PrintGate& g) { g.navigated(); }, true, true},
      {"ended by the shell", open_and_end(PrintEnd::Ended), true, true},
  };
  PrintGate gate(true);
  for (const auto& step : steps) {
    step.act(gate);
    // Both askers are tried after each step, so admit() has to be a pure question: if a granted
    // page request marked the dialog as open, the user's check on the next line would fail.
    EXPECT_EQ(gate.admit(PrintAsker::Page), step.page) << step.what;
    EXPECT_EQ(gate.admit(PrintAsker::User), step.user) << step.what;
  }
}

TEST(PrintGate, AWindowThatDoesNotPrintOpensNoDialog) {
  PrintGate gate(false);
  // The key press rules out a missing user action as the cause, so the refusals below come from
  // the false given to the constructor.
  gate.input(PageInput::Key);
  EXPECT_FALSE(gate.admit(PrintAsker::Page));
  EXPECT_FALSE(gate.admit(PrintAsker::User));
}

}  // namespace
}  // namespace lumora::platform::page_host
