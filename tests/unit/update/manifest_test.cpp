/*
 * Tables of literal strings drive the version parser, the RFC 3339 reader and the release manifest
 * reader. The tests share no state and touch no file or network, so they can run in any order. The
 * manifest cases build on the other two subjects: an update is offered only for a version later
 * than the 1.3.0 passed to the reader, and a pub_date that is present but unreadable refuses the
 * whole manifest.
 */
#include <gtest/gtest.h>

#include "update/manifest.hpp"
#include "update/version.hpp"

namespace lumora::update {
namespace {

// The last row sets 2^64-1 against 2^64-2. A parser that went through double would round both to
// 2^64 and call them equal, so numbers must keep all 64 bits.
TEST(Version, ComparesAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  const Case cases[] = {
      {"1.3.0", "1.3.0", 0},
      {"1.4.0", "1.3.0", 1},
      {"1.3.1", "1.3.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.10.0", "1.9.0", 1},  // numbers, not text
      {"1.4.0-beta.1", "1.4.0", -1},  // a pre-release is older than its release
      {"1.4.0-beta.1", "1.3.0", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.3.0+build.7", "1.3.0", 0},  // build metadata is ignored
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    const auto order = compare(*a, *b);
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.order) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(parse_version("1.4.0-rc.1+x")->text(), "1.4.0-rc.1");
}

// Spaces are not trimmed, and a leading zero fails both in the three numbers and in a numeric
// pre-release part such as 01. The last string holds 2^64, one more than the largest number
// accepted above: it must be refused, not wrapped to 0.
TEST(Version, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "1", "1.4", "1.4.0.0", "v1.4.0", "01.4.0", "1.04.0", "1.4.0-",
                          "1.4.0-beta..1", "1.4.0-01", "1.4.0+", "1.4.0-be ta", " 1.4.0",
                          "1.4.0 ", "-1.4.0", "1.4.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Rfc3339, ReadsDateTimesAndRefusesOthers) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339("2026-12-16T08:00:00+01:00"), parse_rfc3339("2026-12-16T07:00:00Z"));
  // The fraction is dropped and a lowercase z counts as UTC. The 19782 days from 1970 to this leap
  // day make 1709164800 seconds, and twelve hours add 43200.
  EXPECT_EQ(parse_rfc3339("2024-02-29T12:00:00.123456z"), 1709208000);
  for (const char* bad : {"", "2026-12-16", "2026-12-16 08:00:00Z", "2026-12-16T08:00:00",
                          "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-16T24:00:00Z",
                          "2026-12-16T08:00:00.Z", "2026-12-16T08:00:00+0100", "yesterday",
                          "2026-12-16T08:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Manifest, PicksThisTargetAndRefusesBrokenManifests) {
  const std::string entry = R"({"signature":"c2ln","url":"https://r.test/p.deb"})";
  // The extra text lands right after the notes value, so it must bring its own leading comma, as
  // in ,"pub_date":null before ,"platforms".
  auto manifest = [&](const std::string& version, const std::string& extra,
                      const std::string& platforms) {
    return R"({"version":")" + version + R"(","notes":"n")" + extra + R"(,"platforms":)" +
           platforms + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* result;  // version offered, "" for no update, or the start of the error
  };
  // In the kind-suffixed case the plain member is a decoy with another url, so picking it fails
  // the url check below. The "even when not newer" case fixes an order: a missing entry is an
  // error before versions are compared.
  const Case cases[] = {
      {"newer", manifest("1.4.0", "", R"({"linux-x86_64":)" + entry + "}"), "1.4.0"},
      {"kind-suffixed member preferred",
       manifest("1.4.0", "",
                R"({"linux-x86_64":{"signature":"x","url":"https://r.test/other"},)"
                R"("linux-x86_64-deb":)" + entry + "}"),
       "1.4.0"},
      {"same version", manifest("1.3.0", "", R"({"linux-x86_64":)" + entry + "}"), ""},
      {"older", manifest("1.2.9", "", R"({"linux-x86_64":)" + entry + "}"), ""},
      {"pre-release of this version", manifest("1.3.0-rc.1", "", R"({"linux-x86_64":)" + entry + "}"),
       ""},
      {"pub_date readable",
       manifest("1.4.0", R"(,"pub_date":"2026-12-16T08:00:00Z")", R"({"linux-x86_64":)" + entry + "}"),
       "1.4.0"},
      {"pub_date null", manifest("1.4.0", R"(,"pub_date":null)", R"({"linux-x86_64":)" + entry + "}"),
       "1.4.0"},
      {"pub_date unreadable",
       manifest("1.4.0", R"(,"pub_date":"16/12/2026")", R"({"linux-x86_64":)" + entry + "}"),
       "the release manifest's pub_date"},
      {"pub_date a number", manifest("1.4.0", R"(,"pub_date":5)", R"({"linux-x86_64":)" + entry + "}"),
       "the release manifest's pub_date"},
      {"no member for this target", manifest("1.4.0", "", R"({"windows-x86_64":)" + entry + "}"),
       "the release manifest has no entry for linux-x86_64"},
      {"no member, even when not newer", manifest("1.3.0", "", R"({"darwin-aarch64":)" + entry + "}"),
       "the release manifest has no entry"},
      {"member without url",
       manifest("1.4.0", "", R"({"linux-x86_64":{"signature":"c2ln"}})"), "the release manifest's entry"},
      {"signature not text",
       manifest("1.4.0", "", R"({"linux-x86_64":{"signature":1,"url":"https://r.test/p"}})"),
       "the release manifest's entry"},
      {"platforms missing", R"({"version":"1.4.0"})", "the release manifest has no platforms"},
      {"version missing", R"({"platforms":{}})", "the release manifest has no version"},
      {"version not semantic", manifest("1.4", "", R"({"linux-x86_64":)" + entry + "}"),
       "the release manifest's version is not"},
      {"not JSON", "<html>502</html>", "the release manifest is not a JSON object"},
      {"JSON array", "[]", "the release manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.text, "linux-x86_64", "deb", "1.3.0");
    const std::string want = c.result;
    if (!r) {
      // Every error starts with the empty string, so without the check for an empty want, a case
      // that expects no update would pass on any error. A want that starts with "1." is an offered
      // version, which no error may satisfy.
      EXPECT_TRUE(r.error().starts_with(want) && !want.empty() && !want.starts_with("1."))
          << c.name << ": " << r.error();
    } else if (!*r) {
      EXPECT_EQ(want, "") << c.name;
    } else {
      EXPECT_EQ((*r)->version, want) << c.name;
      EXPECT_EQ((*r)->url, "https://r.test/p.deb") << c.name;
      EXPECT_EQ((*r)->signature, "c2ln") << c.name;
    }
  }
}

}  // namespace
}  // namespace lumora::update
