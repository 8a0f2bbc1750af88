// The Debian side of the install: a package's own name and version, and the root helper's copy,
// which takes only the verified bytes. Nothing here reaches apt: every case is refused first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
  const Case cases[] = {
      {"swapped", tampered, sha, "1.4.0", me, "the package changed after it was verified"},
      {"link", link, sha, "1.4.0", me, "cannot open " + link.string()},
      {"another user's", verified, sha, "1.4.0", me + 1, verified.string() + " does not belong"},
      {"folder", dir_, sha, "1.4.0", me, dir_.string() + " is not a regular file"},
      {"missing", dir_ / "gone.deb", sha, "1.4.0", me, "cannot open"},
      {"not released", unsigned_deb, deb::sha256_hex(read(unsigned_deb)), "1.4.0", me,
       "the package's signature is not valid: the signature does not match the file"},
      {"signed, other version", verified, sha, "1.5.0", me,
       "the package is not lumora-desktop 1.5.0"},
  };
  for (const auto& c : cases) {
    auto ok =
        deb::install_verified(c.file, c.sha, signature, *key, "lumora-desktop", c.version, c.owner);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().starts_with(c.error_start)) << c.name << ": " << ok.error();
  }
}

}  // namespace
}  // namespace lumora::update
