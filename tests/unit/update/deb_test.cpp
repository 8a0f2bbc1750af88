// The Debian side of the install: a package's own name and version, and the root helper's copy,
// which takes only the verified bytes. Nothing here reaches apt: every case is refused first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "update/deb.hpp"

namespace lumora::update {
namespace {

namespace fs = std::filesystem;

class DebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumora-deb-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A tiny package made with dpkg-deb.
  fs::path make_deb(const std::string& name, const std::string& version,
                    const std::string& description = "test package") {
    const fs::path root = dir_ / (name + "-" + version + "-" + std::to_string(made_++));
    fs::create_directories(root / "DEBIAN");
    std::ofstream(root / "DEBIAN" / "control")
        << "Package: " << name << "\nVersion: " << version
        << "\nArchitecture: all\nMaintainer: Test <test@lumora.test>\nDescription: "
        << description << "\n";
    const fs::path deb = root.string() + ".deb";
    auto built = deb::run({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(),
                           deb.string()},
                          {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(built && built->status == 0) << (built ? built->output : built.error());
    return deb;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
  int made_ = 0;
};

TEST_F(DebTest, CheckFieldsAcceptsOnlyThisPackageAtThisVersion) {
  struct Case {
    fs::path file;
    const char* version;
    bool accepted;
  };
  const fs::path not_a_deb = dir_ / "not-a.deb";
  std::ofstream(not_a_deb) << "not a package";
  const Case cases[] = {
      {make_deb("lumora-desktop", "1.4.0"), "1.4.0", true},
      {make_deb("lumora-desktop", "1.4.0~beta.1"), "1.4.0-beta.1", true},
      {make_deb("lumora-desktop", "1.3.5"), "1.4.0", false},
      {make_deb("lumora-desktop", "1.4.0~beta.1"), "1.4.0", false},
      {make_deb("lumora-helper", "1.4.0"), "1.4.0", false},
      {not_a_deb, "1.4.0", false},
  };
  for (const auto& c : cases) {
    auto ok = deb::check_fields(c.file, "lumora-desktop", c.version);
    EXPECT_EQ(bool(ok), c.accepted) << c.file << " " << c.version;
    if (!ok) {
      EXPECT_EQ(ok.error(), "the package is not lumora-desktop " + std::string(c.version));
    }
  }
}

// The helper is handed a path the user controls and the SHA-256 of what the shell verified. A file
// swapped meanwhile (another package of the right name and version), a link, a file of another
// user or a folder is refused before anything is installed.
TEST_F(DebTest, InstallTakesOnlyTheVerifiedBytesOfTheAskingUser) {
  const fs::path verified = make_deb("lumora-desktop", "1.4.0");
  const std::string sha = deb::sha256_hex(read(verified));
  const fs::path swapped = make_deb("lumora-desktop", "1.4.0", "swapped in while the prompt waited");
  const fs::path link = dir_ / "link.deb";
  fs::create_symlink(verified, link);
  const fs::path tampered = dir_ / "tampered.deb";
  fs::copy_file(swapped, tampered);
  const unsigned me = getuid();

  struct Case {
    const char* name;
    fs::path file;
    unsigned owner;
    std::string error_start;
  };
  const Case cases[] = {
      {"swapped", tampered, me, "the package changed after it was verified"},
      {"link", link, me, "cannot open " + link.string()},
      {"another user's", verified, me + 1, verified.string() + " does not belong"},
      {"folder", dir_, me, dir_.string() + " is not a regular file"},
      {"missing", dir_ / "gone.deb", me, "cannot open"},
  };
  for (const auto& c : cases) {
    auto ok = deb::install_verified(c.file, sha, "lumora-desktop", "1.4.0", c.owner);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().starts_with(c.error_start)) << c.name << ": " << ok.error();
  }
  // The verified bytes under another version are refused too (the second guard).
  auto replay = deb::install_verified(verified, sha, "lumora-desktop", "1.5.0", me);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "the package is not lumora-desktop 1.5.0");
}

}  // namespace
}  // namespace lumora::update
