/*
 * Checks the JSON layer from two sides: fixed tables of texts with their expected verdicts, and
 * thousands of random values from ValueMaker. The writer, to_canonical, is the yardstick:
 * is_canonical_text may say yes only to text that the writer would give back byte for byte, while
 * is_json_text has to reach the parser's own verdict. The generators are seeded with constants, so
 * a failing text comes up again on the next run with the same standard library.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lumora {
namespace {

TEST(CanonicalJson, RoundTripsToCanonicalText) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {R"({"sig":"s","expires_at":"e","business_id":"b"})",
       R"({"business_id":"b","expires_at":"e","sig":"s"})"},
      {R"( { "b" : [ 1 , {"z":null,"a":true} ] , "a" : false } )",
       R"({"a":false,"b":[1,{"a":true,"z":null}]})"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.4e9", "1.4e+09"},
      {"3.0", "3.0"},
      {"0.1", "0.1"},
      {R"("tab\t quote\" back\\ ctl\u0001 é")", R"("tab\t quote\" back\\ ctl\u0001 é")"},
      {R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},  // byte order: é (0xC3) sorts last
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(to_canonical(*v), c.canonical) << c.input;
    // Writing the parsed output once more must change nothing. "3.0", for instance, has to stay a
    // double and not turn into the integer 3 on the way.
    auto again = parse_json(to_canonical(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(to_canonical(*again), c.canonical) << "stable: " << c.input;
  }
}

TEST(CanonicalJson, RejectsAnythingButOneValue) {
  // The list holds empty and blank text, input that is cut off, trailing commas, a second value
  // after the first, a byte that is not UTF-8, and a comment.
  for (const char* bad : {"", "   ", "{", "[1,]", "1 2", "{\"a\":1} x", "\"\xff\"", "nul",
                          "{\"a\":1,}", "// c\n1"}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
}

TEST(CanonicalText, RecognisesOnlyWhatTheWriterProduces) {
  struct Case {
    std::string text;
    bool canonical;
  } cases[] = {
      {"[]", true},
      {"{}", true},
      {"null", true},
      {"[true,false,null]", true},
      {R"({"a":1,"b":[{"a":-5,"z":{}}],"c":"x"})", true},
      {"[0,-1,123456789012345678,-123456789012345678]", true},
      {R"(["\"\\\b\f\n\r\t\u0000\u0001\u001f\u000b","é€😀"])", true},
      {"[\"\x7f\"]", true},
      {R"({"A":1,"z":2,"é":3})", true},  // byte order
      {R"({"":0,"a":0,"aa":0,"b":0})", true},
      {"\"plain\"", true},
      {"7", true},
      {" []", false},
      {"[] ", false},
      {"[1, 2]", false},
      {"{\"a\" :1}", false},
      {"[\n1]", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":{"y":1,"x":2}})", false},
      {R"({"é":1,"z":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"b":{"a":1,"a":1}})", false},
      {R"({"a":{"b":1},"a":0})", false},
      {R"(["a\/b"])", false},
      {R"(["\u00e9"])", false},
      {R"(["\u001F"])", false},
      {R"(["\u000A"])", false},
      {R"(["\u000a"])", false},  // has a short form
      {R"(["\u0008"])", false},
      {R"(["\u0022"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u007f"])", false},
      {R"(["\ud83d\ude00"])", false},
      {"-0", false},
      {"[-0]", false},
      {"[1.0]", false},
      {"1.5", false},
      {"[1e5]", false},
      {"[1E5]", false},
      {"1234567890123456789", false},
      {"-1234567890123456789", false},
      {"[9223372036854775807]", false},
      {R"({"a\"b":1})", false},
      {R"({"\u0001":1})", false},
      {R"({"a\\":1})", false},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    // The texts marked false are valid JSON too, so a no from is_canonical_text is about the form
    // of the text and not about its syntax.
    ASSERT_TRUE(v) << c.text;
    // A no may be overcautious: 9223372036854775807 is refused here although the round-trip table
    // shows the writer keeping it. A wrong yes is what must not happen.
    EXPECT_EQ(is_canonical_text(c.text), c.canonical) << c.text;
    // The verdict must agree with the writer whenever it says yes.
    if (c.canonical) {
      EXPECT_EQ(to_canonical(*v), c.text);
    }
  }
}

TEST(CanonicalText, NestingDeeperThanItTracksIsNotClaimed) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // The explicit limit of 100 lets the parser read all 70 levels, so the refusal on the next line
  // is is_canonical_text's own. As 60 levels still pass below, its limit lies somewhere between
  // the two.
  ASSERT_TRUE(parse_json(deep, {}, 100));
  EXPECT_FALSE(is_canonical_text(deep));
  const std::string ok = std::string(60, '[') + std::string(60, ']');
  EXPECT_TRUE(is_canonical_text(ok));
}

// Random values: with `exact_only` only what is_canonical_text must accept (integers of at most
// 18 digits, no doubles); otherwise doubles and wide integers too.
class ValueMaker {
 public:
  ValueMaker(std::uint32_t seed, bool exact_only) : rng_(seed), exact_only_(exact_only) {}

  // Below depth 4 all eight cases can come up; from depth 4 on only the five leaf cases can.
  // Containers therefore nest at most four deep and the recursion ends.
  Json make(int depth = 0) {
    switch (pick(depth < 4 ? 8 : 5)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return integer();
      case 3:
        return Json(json::string(string_value()));
      case 4:
        return exact_only_ ? Json(integer()) : Json(real());
      case 5:
      // Objects take two of the eight numbers, arrays the last one. A key drawn twice overwrites
      // the earlier member, so an object can end up smaller than the n that was picked.
      case 6: {
        json::object o;
        // Inserted in random order, so Boost's own serializer writes them unsorted.
        for (int n = pick(5); n > 0; --n) o[key()] = make(depth + 1);
        return o;
      }
      default: {
        json::array a;
        for (int n = pick(5); n > 0; --n) a.push_back(make(depth + 1));
        return a;
      }
    }
  }

  // Uniform over 0 to n - 1. n must be at least 1, because the distribution does not allow an
  // upper bound below the lower one.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::int64_t integer() {
    static constexpr std::int64_t kEdges[] = {
        0, 1, -1, 9, 10, -10, 999999999999999999, -999999999999999999, 100000000000000000};
    // One call in three returns an edge value: zero, the step from one digit to two, or an end of
    // the 18-digit range.
    if (pick(3) == 0) return kEdges[pick(std::size(kEdges))];
    const int digits = 1 + pick(exact_only_ ? 18 : 19);
    std::int64_t bound = 1;
    for (int i = 1; i < digits; ++i) bound *= 10;
    auto v = std::uniform_int_distribution<std::int64_t>(0, bound - 1)(rng_);
    return pick(2) ? v : -v;
  }
  double real() {
    // 3.0 is a double with a whole value, which the writer has to print as "3.0" to keep it apart
    // from the integer.
    static constexpr double kValues[] = {0.5, -2.25, 1e300, 3.0, -0.0, 1.0 / 3};
    return kValues[pick(std::size(kValues))];
  }
  std::string string_value() {
    // The NUL piece needs its explicit length: built from the bare literal, the view would stop at
    // the first zero byte and be empty.
    static constexpr std::string_view kPieces[] = {
        "a",  "Z",  " ",  "\"",   "\\", "/", "\x01", "\x1f",
        "\b", "\n", "\t", "\x7f", "é",  "€", "😀",    std::string_view("\0", 1)};
    std::string s;
    for (int n = pick(6); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }
  std::string key() {
    // So few keys make repeats likely. "a" beside "ab", "B" beside "b" and the two-byte "é" try
    // the byte order, and the last two need escapes.
    static constexpr std::string_view kKeys[] = {"",  "a", "b",  "ab",  "B",
                                                 "é", "z", "id", "a\"", "\n"};
    return std::string(kKeys[pick(std::size(kKeys))]);
  }

  std::mt19937 rng_;
  bool exact_only_;
};

TEST(CanonicalText, AcceptsEverythingTheWriterProduces) {
  ValueMaker maker(20250101, true);
  for (int i = 0; i < 3000; ++i) {
    const auto text = to_canonical(maker.make());
    ASSERT_TRUE(parse_json(text)) << text;
    // Escaped member names are the one kind of writer output it may turn down.
    if (text.find("\"a\\\"\":") != std::string::npos || text.find("\"\\n\":") != std::string::npos)
      continue;
    EXPECT_TRUE(is_canonical_text(text)) << text;
  }
}

TEST(CanonicalText, NeverAcceptsTextTheWriterWouldChange) {
  ValueMaker maker(7, false);
  static constexpr char kNoise[] = {' ', '\n', ',', '"', '\\', '1', '0', '-', '.', 'e', '}', ']'};
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const Json v = maker.make();
    const auto canonical = to_canonical(v);
    std::vector<std::string> texts = {canonical, json::serialize(v)};
    for (int k = 0; k < 4; ++k) {
      std::string t = canonical;
      // The position may equal t.size(), which is a valid place to insert but not to erase or
      // overwrite. The guards below then leave the text as it was.
      const auto at = static_cast<std::size_t>(maker.pick(static_cast<int>(t.size()) + 1));
      switch (maker.pick(3)) {
        case 0:
          t.insert(at, 1, kNoise[maker.pick(std::size(kNoise))]);
          break;
        case 1:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          if (at < t.size()) t[at] = kNoise[maker.pick(std::size(kNoise))];
      }
      texts.push_back(std::move(t));
    }
    for (const auto& t : texts) {
      auto parsed = parse_json(t);
      // Texts that do not parse have nothing to compare, and refusals are not judged here. The
      // test looks for a wrong yes alone.
      if (!parsed || !is_canonical_text(t)) continue;
      ++accepted;
      EXPECT_EQ(to_canonical(*parsed), t);
    }
  }
  EXPECT_GT(accepted, 1000);  // the check above must have run on plenty of texts
}

// The check that stands in for a parse must agree with it on every text, damaged ones included.
TEST(JsonText, CheckAgreesWithTheParser) {
  std::vector<std::string> texts = {"",         "   ",      "{",          "[1,]",     "1 2",
                                    "{\"a\":1} x", "\"\xff\"",   "nul",        "{\"a\":1,}", "// c\n1",
                                    " [1] ",    "[1]\n",    "\"\\ud800\"", "[01]",     "1e999"};
  ValueMaker maker(99, false);
  // \xc3 opens a two-byte UTF-8 sequence. Inserted on its own it breaks the encoding, which the
  // check and the parser must both notice.
  static constexpr char kNoise[] = {' ', ',', '"', '\\', '1', '-', '.', 'e', '}', ']', '\xc3'};
  for (int i = 0; i < 2000; ++i) {
    std::string t = to_canonical(maker.make());
    // The intact text is stored as a copy before t is damaged, so each value is tried in both
    // states.
    texts.push_back(t);
    const auto at = static_cast<std::size_t>(maker.pick(static_cast<int>(t.size()) + 1));
    t.insert(at, 1, kNoise[maker.pick(std::size(kNoise))]);
    texts.push_back(std::move(t));
  }
  for (const auto& t : texts) EXPECT_EQ(is_json_text(t), parse_json(t).has_value()) << t;

  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // 40 levels are past the default nesting limit but fit the explicit 64, so the refusal comes
  // from depth alone.
  EXPECT_FALSE(is_json_text(deep));
  EXPECT_TRUE(is_json_text(deep, 64));
}

}  // namespace
}  // namespace lumora
