#include "sys/path.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "sys/files.hpp"

namespace lumora::sys {
namespace {

// Names as a download or a page may bring them: Latin accents, Greek, CJK, Arabic, an emoji
// outside the BMP, and the characters that trip ANSI code pages.
const std::vector<std::string> kNames = {
    "report.pdf",
    "caf\xc3\xa9 men\xc3\xbc.txt",                    // café menü.txt
    "\xce\xb1\xce\xb2\xce\xb3.csv",                    // αβγ.csv
    "\xe6\x95\x99\xe4\xbc\x9a\xe5\x90\x8d\xe5\x8d\x95.xlsx",  // 教会名单.xlsx
    "\xd8\xaa\xd9\x82\xd8\xb1\xd9\x8a\xd8\xb1.pdf",    // تقرير.pdf
    "giving \xf0\x9f\x99\x8f (1).pdf",                 // giving 🙏 (1).pdf
    "\xe2\x82\xac\xc2\xa3\xc2\xa5 \xe2\x80\x93 \xe2\x80\x9cq\xe2\x80\x9d.txt",  // €£¥ – “q”.txt
};

TEST(Utf8Paths, NamesRoundTripAndLandOnDiskUnchanged) {
  testing::TempDir dir;
  for (const auto& name : kNames) {
    auto path = path_from_utf8(name);
    EXPECT_EQ(utf8_of(path), name);
    EXPECT_EQ(utf8_of(path.filename()), name);

    // Joined to a folder, written, and found again by listing the folder.
    auto file = dir.path() / path;
    ASSERT_TRUE(create_exclusive(file)) << name;
    EXPECT_EQ(utf8_of(file.filename()), name);
    bool listed = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      listed = listed || utf8_of(entry.path().filename()) == name;
    EXPECT_TRUE(listed) << name;
  }
}

TEST(Utf8Paths, FoldersAndEmptyText) {
  EXPECT_EQ(path_from_utf8(""), std::filesystem::path());
  EXPECT_EQ(utf8_of(std::filesystem::path()), "");
  auto p = path_from_utf8("Downloads/\xc3\xa9t\xc3\xa9/a.txt");
  EXPECT_EQ(utf8_of(p.parent_path().filename()), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(utf8_of(p.filename()), "a.txt");
}

}  // namespace
}  // namespace lumora::sys
