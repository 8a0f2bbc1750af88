// The installer's identity from its version resource, read from the bytes alone. The fixtures are
// real Windows programs made at build time (make_pe_fixtures.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "update/pe_version.hpp"

namespace lumora::update {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(LUMORA_PE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return bytes.str();
}

TEST(PeVersion, ReadsTheVersionResourceOfRealPrograms) {
  for (const char* name : {"lumora-1.4.0.exe", "nsis-1.4.0.exe"}) {
    auto v = read_pe_version(fixture(name));
    ASSERT_TRUE(v) << name << ": " << v.error();
    EXPECT_EQ(v->product, (std::array<std::uint16_t, 4>{1, 4, 0, 0})) << name;
    EXPECT_EQ(v->strings["ProductName"], "Lumora") << name;
    EXPECT_EQ(v->strings["ProductVersion"], "1.4.0") << name;
  }
}

// Only this product's installer at exactly the offered version passes; a signed installer of
// another release or product, or a program without a version, is refused.
TEST(PeVersion, CheckInstallerAcceptsOnlyThisProductAtThisVersion) {
  struct Case {
    const char* file;
    bool accepted;
    const char* error;
  };
  const Case cases[] = {
      {"lumora-1.4.0.exe", true, ""},
      {"nsis-1.4.0.exe", true, ""},
      {"lumora-1.3.5.exe", false, "the installer is not Lumora 1.4.0"},
      {"other-1.4.0.exe", false, "the installer is not Lumora 1.4.0"},
      {"fixed-1.3.5.exe", false, "the installer is not Lumora 1.4.0"},
      {"plain.exe", false, "the installer has no version resource"},
  };
  for (const auto& c : cases) {
    auto ok = check_installer(fixture(c.file), "Lumora", "1.4.0");
    EXPECT_EQ(bool(ok), c.accepted) << c.file;
    if (!ok) {
      EXPECT_EQ(ok.error(), c.error) << c.file;
    }
  }
}

// Cut or corrupted files: an error sentence, never a read past the end.
TEST(PeVersion, DamagedFilesAreRefusedWithASentence) {
  const std::string good = fixture("lumora-1.4.0.exe");
  std::vector<std::string> damaged = {"", "MZ", std::string(64, 'M'), "#!/bin/sh\n"};
  for (std::size_t cut = 2; cut < good.size(); cut += 97) damaged.push_back(good.substr(0, cut));
  for (std::size_t at = 0; at < good.size(); at += 13) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
    damaged.push_back(flipped);
  }
  for (const auto& bytes : damaged) {
    auto ok = check_installer(bytes, "Lumora", "1.4.0");
    if (!ok) {
      EXPECT_FALSE(ok.error().empty());
    }
  }
  EXPECT_FALSE(check_installer(good.substr(0, good.size() / 2), "Lumora", "1.4.0"));
}

}  // namespace
}  // namespace lumora::update
