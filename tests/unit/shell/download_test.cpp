#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "backends/fake/fake_platform.hpp"
#include "shell/policy.hpp"
#include "support/temp_dir.hpp"
#include "sys/files.hpp"
#include "sys/path.hpp"

namespace lumora::shell {
namespace {

TEST(DownloadName, ChoiceAndSanitising) {
  struct Case {
    std::string proposed, url, name;
  };
  const std::vector<Case> cases = {
      {"/home/u/Downloads/report.pdf", "https://x.example/a.bin", "report.pdf"},
      {"report.pdf", "https://x.example/a.bin", "report.pdf"},
      {"", "https://x.example/files/a%20b.pdf?x=1#f", "a%20b.pdf"},
      {"/home/u/Downloads/", "https://x.example/files/list.csv", "list.csv"},
      {"", "https://x.example/files/", "download"},
      {"", "https://x.example", "download"},
      {"", "not an address", "download"},
      {"bad\xff\xfe.txt", "https://x.example/y.txt", "y.txt"},
      {"over\xc0\xaflong", "", "download"},
      {"caf\xc3\xa9.txt", "", "caf\xc3\xa9.txt"},
      {".hidden", "", ".hidden"},
      {"notes", "", "notes"},
      // Never outside the folder.
      {"../x", "", "x"},
      {"../../etc/passwd", "", "passwd"},
      {"a/b", "", "b"},
      {"a\\..\\b.txt", "", "b.txt"},
      {"..", "https://x.example/y.txt", "download"},
      {".", "", "download"},
      {"a/..", "", "download"},
      {"", "https://x.example/a/..%2F..%2Fb", "..%2F..%2Fb"},
      {"", "https://x.example/dir/..", "download"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_download_name(c.proposed, c.url), c.name) << c.proposed << " | " << c.url;
}

TEST(DownloadName, StemAndExtension) {
  struct Case {
    std::string name, stem;
    std::optional<std::string> ext;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report", "pdf"},   {"archive.tar.gz", "archive.tar", "gz"},
      {"notes", "notes", std::nullopt},  {".hidden", ".hidden", std::nullopt},
      {".hidden.txt", ".hidden", "txt"}, {"..", "..", std::nullopt},
      {"trailing.", "trailing", ""},
  };
  for (const auto& c : cases) {
    auto parts = split_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.ext) << c.name;
  }
}

// A fixed local time for the names stamped with it: 2026-05-03 14:07:09 in UTC.
class DownloadFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef _WIN32
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    ::setenv("TZ", "UTC", 1);
    ::tzset();
#endif
  }
  void take(const std::string& name, const std::string& bytes = "old") {
    ASSERT_TRUE(sys::replace_file(tmp.path() / name, tmp.path() / ".t", bytes));
  }
  void take_numbered(const std::string& stem, const std::string& ext) {
    for (int n = 1; n <= 999; ++n)
      ASSERT_TRUE(sys::create_exclusive(tmp.path() / (stem + " (" + std::to_string(n) + ")" + ext)));
  }
  std::optional<std::filesystem::path> reserve_path(const std::string& name) {
    return reserve_download_path(tmp.path(), name, kNow);
  }
  std::string reserve(const std::string& name) {
    auto d = reserve_path(name);
    if (!d) return "<none>";
    EXPECT_EQ(d->parent_path(), tmp.path());
    EXPECT_EQ(sys::read_file(*d), "") << "a reservation is a new empty file";
    return d->filename().string();
  }
  static constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1777817229)};
  testing::TempDir tmp;
};

TEST_F(DownloadFolder, FreeNamesAreReservedAndTakenOnesNumbered) {
  struct Case {
    std::string name;
    std::vector<std::string> chosen;  // successive downloads of the same name
  };
  const std::vector<Case> cases = {
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {"notes", {"notes", "notes (1)", "notes (2)"}},
      {".hidden", {".hidden", ".hidden (1)"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {"download", {"download", "download (1)"}},
  };
  for (const auto& c : cases) {
    for (const auto& want : c.chosen) EXPECT_EQ(reserve(c.name), want);
  }
}

TEST_F(DownloadFolder, AFileThatAppearsIsNeverReplaced) {
  take("report.pdf");
  take("report (1).pdf");
  EXPECT_EQ(reserve("report.pdf"), "report (2).pdf");
  EXPECT_EQ(sys::read_file(tmp.path() / "report.pdf"), "old");
  EXPECT_EQ(sys::read_file(tmp.path() / "report (1).pdf"), "old");
}

TEST_F(DownloadFolder, ADanglingLinkCountsAsTaken) {
  // Windows: a link needs a privilege most users do not hold, so CreateSymbolicLink may refuse.
  std::error_code ec;
  std::filesystem::create_symlink(tmp.path() / "elsewhere", tmp.path() / "a.txt", ec);
  if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
  EXPECT_EQ(reserve("a.txt"), "a (1).txt");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
}

// A page that starts a thousand downloads of one name must not reach the user's own file.
TEST_F(DownloadFolder, AllNumbersTakenGivesTimeStampedNamesAndNeverThePlainOne) {
  take("victim.pdf");
  take_numbered("victim", ".pdf");
  EXPECT_EQ(reserve("victim.pdf"), "victim (2026-05-03 14.07.09).pdf");
  EXPECT_EQ(reserve("victim.pdf"), "victim (2026-05-03 14.07.09 2).pdf");
  for (int n = 3; n <= 99; ++n)
    EXPECT_EQ(reserve("victim.pdf"), "victim (2026-05-03 14.07.09 " + std::to_string(n) + ").pdf");
  // Nothing left this second: the download is refused rather than given a taken name.
  EXPECT_EQ(reserve_path("victim.pdf"), std::nullopt);
  EXPECT_EQ(sys::read_file(tmp.path() / "victim.pdf"), "old");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "victim (1000).pdf"));
}

TEST_F(DownloadFolder, AFolderThatTakesNoFileRefusesTheDownload) {
  EXPECT_EQ(reserve_download_path(tmp.path() / "missing", "a.txt", kNow), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing"));
}

// Names the file system would refuse ("File name too long") are cut, keeping the extension, and
// really saved.
TEST_F(DownloadFolder, LongNamesAreShortenedOnACharacterBoundary) {
  const std::string a300(300, 'a'), e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // é, two bytes
    return s;
  }();
  struct Case {
    std::string name;
    std::vector<std::string> chosen;  // successive downloads of the same name
  };
  // Room is left for the web view's in-progress suffix: a network download is written under the
  // chosen name plus that suffix until it ends.
  constexpr std::size_t M = kMaxDownloadNameBytes;
  static_assert(M + std::string_view(".wkdownload").size() <= kMaxFileNameBytes);
  static_assert(M + std::string_view(".crdownload").size() <= kMaxFileNameBytes);
  const std::vector<Case> cases = {
      {a300 + ".txt", {std::string(M - 4, 'a') + ".txt", std::string(M - 8, 'a') + " (1).txt"}},
      {e200 + ".pdf",
       {e200.substr(0, (M - 4) / 2 * 2) + ".pdf", e200.substr(0, (M - 8) / 2 * 2) + " (1).pdf"}},
      // An extension too long to keep is cut with the rest of the name.
      {"b." + a300, {"b." + std::string(M - 2, 'a'), "b." + std::string(M - 6, 'a') + " (1)"}},
      // A name at the limit fits as it is; only the numbered name needs cutting.
      {std::string(M - 4, 'c') + ".txt",
       {std::string(M - 4, 'c') + ".txt", std::string(M - 8, 'c') + " (1).txt"}},
  };
  for (const auto& c : cases) {
    for (const auto& want : c.chosen) {
      std::string got = reserve(c.name);
      EXPECT_EQ(got, want);
      EXPECT_LE(got.size(), M);
    }
  }
}

TEST(DownloadName, FitFileName) {
  struct Case {
    std::string stem;
    std::optional<std::string> ext;
    std::string suffix;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"report", "pdf", "", 255, "report.pdf"},
      {"report", "pdf", " (12)", 255, "report (12).pdf"},
      {"report", "pdf", " (1)", 12, "repo (1).pdf"},
      {"notes", std::nullopt, " (1)", 7, "not (1)"},
      {"trailing", "", "", 5, "trai."},
      // Never half a character: "日本" is 3 bytes a character.
      {"\xe6\x97\xa5\xe6\x9c\xac", "txt", "", 10, "\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "txt", "", 9, "\xe6\x97\xa5.txt"},
      {"name", "averyveryverylongextension", "", 20, "name.averyveryverylo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_file_name({c.stem, c.ext}, c.suffix, c.limit), c.want) << c.stem;
}

TEST(DownloadHook, UsesTheDownloadsFolderOrKeepsTheProposal) {
  testing::TempDir tmp;
  platform::fake::FakePlatform p;
  p.root = tmp.path();
  std::filesystem::create_directories(tmp.path() / "downloads");
  auto hooks = make_page_hooks(p, "");
  EXPECT_EQ(hooks.download({"https://x.example/files/", ""}),
            tmp.path() / "downloads" / "download");
  EXPECT_EQ(hooks.download({"https://x.example/files/", ""}),
            tmp.path() / "downloads" / "download (1)");

  // A folder that takes no file: an empty path, which cancels the download.
  std::filesystem::remove_all(tmp.path() / "downloads");
  EXPECT_EQ(hooks.download({"https://x.example/a.pdf", ""}), std::filesystem::path());

  // A UTF-8 name goes from the web view's proposal to the disk unchanged.
  std::filesystem::create_directories(tmp.path() / "downloads");
  const std::string stem = "\xe6\x95\x99\xe4\xbc\x9a caf\xc3\xa9 \xf0\x9f\x99\x8f";  // 教会 café 🙏
  for (const std::string& want : {stem + ".pdf", stem + " (1).pdf"}) {
    auto d = hooks.download(
        {"https://x.example/a.pdf", sys::path_from_utf8("/home/u/Downloads/" + stem + ".pdf")});
    ASSERT_TRUE(d);
    EXPECT_EQ(sys::utf8_of(d->filename()), want);
    EXPECT_EQ(*d, tmp.path() / "downloads" / sys::path_from_utf8(want));
    EXPECT_TRUE(std::filesystem::exists(*d));
  }

  p.downloads_dir_error = "no downloads folder";
  EXPECT_EQ(hooks.download({"https://x.example/a.pdf", "/tmp/a.pdf"}), std::nullopt);
}

}  // namespace
}  // namespace lumora::shell
