// The Debian side of the install: a package's own name and version, and the root helper's copy,
// which takes only the verified bytes. Nothing here reaches apt: every case is refused first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/build_settings.hpp"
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
        << "\nArchitecture: all\nMaintainer: Test <test@lumora.test>\nDescription: " << description
        << "\n";
    const fs::path deb = root.string() + ".deb";
    auto built = deb::run(
        {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()},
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
      {make_deb("lumora-desktop", "1.2.0~rc~1"), "1.2.0-rc-1", true},
      {make_deb("lumora-desktop", "1.2.0~rc~1"), "1.2.0-rc.1", false},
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

// The package's version is written by the build as the semantic one with every '-' made '~'.
TEST(DebianVersion, IsWrittenAsThePackageIsBuilt) {
  struct Case {
    const char* semantic;
    const char* debian;
  };
  const Case cases[] = {
      {"1.4.0", "1.4.0"},
      {"1.4.0-beta.1", "1.4.0~beta.1"},
      {"1.2.0-rc-1", "1.2.0~rc~1"},
      {"2.0.0-pre-release-candidate.3", "2.0.0~pre~release~candidate.3"},
      {"1.2.0-rc--1", "1.2.0~rc~~1"},
      {"1.0.0-rc.1+build-7", "1.0.0~rc.1+build~7"},
  };
  for (const auto& c : cases) EXPECT_EQ(deb::debian_version(c.semantic), c.debian) << c.semantic;
}

// The updater offers a release when its order says newer; the helper installs it when dpkg's does.
// Both must agree, or a release is offered and then refused as a downgrade (or, replayed, put in
// over one the updater counts newer).
TEST(DebianVersion, NewerOnlyWhenTheUpdaterAndDpkgAgree) {
  struct Case {
    const char* version;
    const char* installed;  // as dpkg reports it
    bool newer;
  };
  const Case cases[] = {
      {"1.4.0", "1.3.0", true},
      {"1.3.0", "1.3.0", false},
      {"1.3.0", "1.4.0", false},
      {"1.2.0-rc-1", "1.1.9", true},
      {"1.2.0-rc-2", "1.2.0~rc~1", true},
      {"1.2.0-rc-1", "1.2.0~rc~2", false},
      {"1.2.0-rc-1", "1.2.0~rc~1", false},
      {"1.2.0", "1.2.0~rc~1", true},
      {"1.2.0-rc-1", "1.2.0", false},
      {"1.2.0-rc-1.2", "1.2.0~rc~1.1", true},
      {"1.2.0-rc-1-b", "1.2.0~rc~1", false},  // newer for the updater only
      {"1.2.0-rc-1", "1.2.0~rc~1~b", false},  // newer for dpkg only
      {"1.2.0-beta-2", "1.2.0~alpha~3", true},
      {"1.2.0-rc-1", "1.2.0~rc.1", false},   // newer for the updater only
      {"1.2.0-rc.1", "1.2.0~rc~1", false},   // newer for dpkg only
      {"1.2.0-rc-10", "1.2.0~rc~9", false},  // the updater compares "rc-10" as text
      {"1.5.0", "1.4.0-2", true},            // another's package (a Debian revision): dpkg's order
      {"1.4.0", "1.4.0-2", false},
  };
  for (const auto& c : cases) {
    auto newer = deb::check_newer(c.version, c.installed);
    EXPECT_EQ(bool(newer), c.newer) << c.version << " over " << c.installed;
    if (!newer) {
      EXPECT_EQ(newer.error(),
                "the package is not newer than the installed " + std::string(c.installed));
    }
  }
}

// The helper is handed a path the user controls, the SHA-256 of what the shell verified and the
// release's signature. A file swapped meanwhile (another package of the right name and version), a
// link, a file of another user or a folder is refused before anything is installed; so is a package
// the built-in key did not sign, and a signed one of another version.
TEST_F(DebTest, InstallTakesOnlyTheVerifiedBytesOfTheAskingUser) {
  const std::string keys = (dir_ / "release").string();
  ASSERT_EQ(std::system(
                ("minisign -G -W -p '" + keys + ".pub' -s '" + keys + ".key' >/dev/null").c_str()),
            0);
  auto key = parse_public_key(read(keys + ".pub"));
  ASSERT_TRUE(key) << key.error();
  auto sign = [&](const fs::path& file) {
    const std::string cmd =
        "minisign -S -s '" + keys + ".key' -m '" + file.string() + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read(file.string() + ".minisig");
  };

  const fs::path verified = make_deb("lumora-desktop", "1.4.0");
  const std::string sha = deb::sha256_hex(read(verified));
  const std::string signature = sign(verified);
  const fs::path swapped =
      make_deb("lumora-desktop", "1.4.0", "swapped in while the prompt waited");
  const fs::path link = dir_ / "link.deb";
  fs::create_symlink(verified, link);
  const fs::path tampered = dir_ / "tampered.deb";
  fs::copy_file(swapped, tampered);
  const fs::path unsigned_deb = make_deb("lumora-desktop", "1.4.0", "never released");
  const unsigned me = getuid();

  struct Case {
    const char* name;
    fs::path file;
    std::string sha, version;
    unsigned owner;
    std::string error_start;
  };
  const std::string refused = "the package is not a regular file of the user who asked";
  const Case cases[] = {
      {"swapped", tampered, sha, "1.4.0", me, "the package changed after it was verified"},
      {"link", link, sha, "1.4.0", me, refused},
      {"another user's", verified, sha, "1.4.0", me + 1, refused},
      {"folder", dir_, sha, "1.4.0", me, refused},
      {"missing", dir_ / "gone.deb", sha, "1.4.0", me, refused},
      {"not released", unsigned_deb, deb::sha256_hex(read(unsigned_deb)), "1.4.0", me,
       "the package's signature is not valid: the signature does not match the file"},
      {"signed, other version", verified, sha, "1.5.0", me,
       "the package is not lumora-desktop 1.5.0"},
  };
  for (const auto& c : cases) {
    auto ok = deb::install_verified(c.file, c.sha, signature, *key, "lumora-desktop", c.version,
                                    c.owner, dir_ / "work");
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().starts_with(c.error_start)) << c.name << ": " << ok.error();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "work")) << "a run left its copy behind";
}

// What a killed run left in the work folder goes at the start of the next, and only that: a link
// there is removed as itself, and what it points to stays.
TEST_F(DebTest, InstallClearsWhatAKilledRunLeft) {
  const fs::path work = dir_ / "work", elsewhere = dir_ / "elsewhere";
  fs::create_directories(work / "run-killed");
  fs::permissions(work, fs::perms::owner_all);
  std::ofstream(work / "run-killed" / "update.deb") << "a copy of root's";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "not the helper's";
  fs::create_directory_symlink(elsewhere, work / "run-link");
  fs::create_directory_symlink(elsewhere, work / "run-killed" / "link");
  auto key = parse_public_key_setting(build::kUpdaterPubkey);
  ASSERT_TRUE(key) << key.error();

  auto ok = deb::install_verified(dir_ / "gone.deb", std::string(64, '0'), "", *key,
                                  "lumora-desktop", "1.4.0", getuid(), work);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(read(elsewhere / "keep"), "not the helper's");
}

}  // namespace
}  // namespace lumora::update
