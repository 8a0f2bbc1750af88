#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fake/fake_platform.hpp"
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

class DownloadFolder : public ::testing::Test {
 protected:
  void take(const std::string& name, const std::string& bytes = "old") {
    ASSERT_TRUE(sys::replace_file(tmp.path() / name, tmp.path() / ".t", bytes));
  }
  std::string reserve(const std::string& name, bool want_reserved = true) {
    auto d = reserve_download_path(tmp.path(), name);
    EXPECT_EQ(d.reserved, want_reserved) << name;
    EXPECT_EQ(d.path.parent_path(), tmp.path());
    return d.path.filename().string();
  }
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
    for (const auto& want : c.chosen) {
      EXPECT_EQ(reserve(c.name), want);
      EXPECT_EQ(sys::read_file(tmp.path() / want), "");  // reserved empty
    }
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
  ASSERT_EQ(::symlink((tmp.path() / "elsewhere").c_str(), (tmp.path() / "a.txt").c_str()), 0);
  EXPECT_EQ(reserve("a.txt"), "a (1).txt");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
}

TEST_F(DownloadFolder, AllNumbersTakenGivesThePlainNameUnreservedAndUntouched) {
  take("report.pdf");
  for (int n = 1; n <= 999; ++n)
    ASSERT_TRUE(sys::create_exclusive(tmp.path() / ("report (" + std::to_string(n) + ").pdf")));
  EXPECT_EQ(reserve("report.pdf", false), "report.pdf");
  EXPECT_EQ(sys::read_file(tmp.path() / "report.pdf"), "old");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "report (1000).pdf"));
}

TEST_F(DownloadFolder, MissingFolderGivesTheFirstNameUnreserved) {
  auto d = reserve_download_path(tmp.path() / "missing", "a.txt");
  EXPECT_EQ(d.path, tmp.path() / "missing" / "a.txt");
  EXPECT_FALSE(d.reserved);
}

TEST(DownloadHook, UsesTheDownloadsFolderOrKeepsTheProposal) {
  testing::TempDir tmp;
  platform::fake::FakePlatform p;
  p.root = tmp.path();
  std::filesystem::create_directories(tmp.path() / "downloads");
  auto hooks = make_page_hooks(p, "");
  auto d = hooks.download({"https://x.example/files/", ""});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, tmp.path() / "downloads" / "download");
  EXPECT_TRUE(d->reserved);
  d = hooks.download({"https://x.example/files/", ""});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, tmp.path() / "downloads" / "download (1)");

  // A UTF-8 name goes from the web view's proposal to the disk unchanged.
  const std::string stem = "\xe6\x95\x99\xe4\xbc\x9a caf\xc3\xa9 \xf0\x9f\x99\x8f";  // 教会 café 🙏
  for (const std::string& want : {stem + ".pdf", stem + " (1).pdf"}) {
    d = hooks.download(
        {"https://x.example/a.pdf", sys::path_from_utf8("/home/u/Downloads/" + stem + ".pdf")});
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->reserved);
    EXPECT_EQ(sys::utf8_of(d->path.filename()), want);
    EXPECT_EQ(d->path, tmp.path() / "downloads" / sys::path_from_utf8(want));
    EXPECT_TRUE(std::filesystem::exists(d->path));
  }

  p.downloads_dir_error = "no downloads folder";
  EXPECT_FALSE(hooks.download({"https://x.example/a.pdf", "/tmp/a.pdf"}));
}

}  // namespace
}  // namespace lumora::shell
