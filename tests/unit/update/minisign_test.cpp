// Keys and signatures come from the real minisign tool, made in the test's own folder (in a
// cross build, made on the build machine by make_minisign_fixtures.sh and read from there).
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "update/minisign.hpp"

namespace lumora::update {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before
// minisign is started on the file.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The folder and its two key pairs, release and other, are made once and shared by the suite's
// tests. Tests verify against release; other supplies signatures that are well formed but made by
// the wrong key.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const auto& d = dir_->path();
#ifdef LUMORA_MINISIGN_FIXTURES
    ASSERT_TRUE(fs::exists(LUMORA_MINISIGN_FIXTURES "/release.pub")) << "run from the build folder";
    fs::copy(LUMORA_MINISIGN_FIXTURES, d,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    return;
#endif
    for (const char* name : {"release", "other"}) {
      // -W makes a key without a password, so the tool does not stop to ask for one here or when
      // signing.
      const std::string cmd = "minisign -G -W -p " + quoted(d / (std::string(name) + ".pub")) +
                              " -s " + quoted(d / (std::string(name) + ".key")) + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // Signs `content` with the named key ("ED" unless legacy) and returns the .minisig text.
  static std::string sign(const std::string& content, const char* key, bool legacy,
                          const std::string& file = "file") {
    const auto& d = dir_->path();
#ifdef LUMORA_MINISIGN_FIXTURES
    // Nothing is signed in this build: the signature is picked by name, such as
    // file.release.prehashed.minisig. A test that changes its content therefore needs its fixtures
    // made again.
    EXPECT_EQ(read(d / file), content) << "the fixtures signed other bytes";
    return read(d / (file + "." + key + (legacy ? ".legacy" : ".prehashed") + ".minisig"));
#endif
    write(d / file, content);
    // Signing the same file name again overwrites both the file and its .minisig, which is why the
    // text is read back at once. The trusted comment is fixed here because a case below swaps in
    // another one.
    const std::string cmd = std::string("minisign -S") + (legacy ? " -l" : "") + " -s " +
                            quoted(d / (std::string(key) + ".key")) + " -m " + quoted(d / file) +
                            " -t 'lumora-desktop 1.4.0' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read(d / (file + ".minisig"));
  }
  static PublicKey key(const char* name) {
    auto k = parse_public_key(read(dir_->path() / (std::string(name) + ".pub")));
    EXPECT_TRUE(k.has_value()) << k.error();
    return *k;
  }

  static testing::TempDir* dir_;
};
testing::TempDir* MinisignTest::dir_ = nullptr;

// Replaces line `n` (0-based) of a .minisig text.
std::string with_line(const std::string& sig, int n, const std::string& line) {
  std::istringstream in(sig);
  std::string out, l;
  for (int i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return out;
}

std::string line(const std::string& sig, int n) {
  std::istringstream in(sig);
  std::string l;
  for (int i = 0; std::getline(in, l) && i < n; ++i) {
  }
  return l;
}

TEST_F(MinisignTest, VerifiesOnlyGenuineSignaturesByTheKey) {
  const std::string package = "!<arch>\nthe package bytes\n";
  const std::string ed = sign(package, "release", false);
  const std::string legacy = sign(package, "release", true);
  const std::string by_other = sign(package, "other", false);
  // The two algorithm marks must differ as expected, or the legacy cases would only repeat the
  // prehashed ones.
  ASSERT_TRUE(base64_decode(line(ed, 1)).value().starts_with("ED")) << ed;
  ASSERT_TRUE(base64_decode(line(legacy, 1)).value().starts_with("Ed")) << legacy;
  const std::string empty_sig = sign("", "release", false, "empty");

  // The other key's signature, relabelled with our key id: the id matches, the signature does not.
  std::string forged_id = by_other;
  {
    auto raw = base64_decode(line(by_other, 1)).value();
    auto ours = base64_decode(line(ed, 1)).value();
    // The decoded line is a 2-byte algorithm mark, an 8-byte key id and a 64-byte signature, so
    // only bytes 2 to 9 change hands.
    raw.replace(2, 8, ours.substr(2, 8));
    forged_id = with_line(by_other, 1, base64_encode(raw));
  }
  // A good prehashed signature relabelled as legacy: must not verify as either.
  std::string relabelled;
  {
    auto raw = base64_decode(line(ed, 1)).value();
    // ED becomes Ed, which tells the verifier that the signature covers the file's raw bytes,
    // while it was made over their BLAKE2b hash.
    raw[1] = 'd';
    relabelled = with_line(ed, 1, base64_encode(raw));
  }

  struct Case {
    const char* name;
    std::string data, sig;
    bool ok;
  };
  // 74 bytes make 100 Base64 characters. The truncated case cuts 8 of them, and the remaining 92
  // still decode, to 69 bytes, so it is the length that must be refused.
  const std::string b64 = line(ed, 1);
  const Case cases[] = {
      {"prehashed ED", package, ed, true},
      {"legacy Ed", package, legacy, true},
      {"CRLF line ends", package,
       [&] {
         // The added carriage return must not count as part of the trusted comment, since the
         // global signature covers that text.
         std::string s;
         for (char c : ed) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       true},
      {"empty file signed", "", empty_sig, true},
      {"empty file, other's signature", "", ed, false},
      {"tampered file (ED)", package + "x", ed, false},
      {"tampered file (Ed)", package.substr(1), legacy, false},
      {"tampered trusted comment", package,
       with_line(ed, 2, "trusted comment: lumora-desktop 9.9.9"), false},
      {"trusted comment removed", package, with_line(ed, 2, "trusted comment: "), false},
      {"other key", package, by_other, false},
      {"other key under our key id", package, forged_id, false},
      {"ED relabelled as Ed", package, relabelled, false},
      {"truncated signature line", package, with_line(ed, 1, b64.substr(0, b64.size() - 8)), false},
      {"non-Base64 signature", package, with_line(ed, 1, "RUR*not-base64*"), false},
      {"global signature missing", package,
       ed.substr(0, ed.find('\n', ed.find("trusted comment: ")) + 1), false},
      {"empty signature", package, "", false},
      {"garbage", package, "untrusted comment: x\n\n\n\n", false},
  };
  const PublicKey release = key("release");
  for (const auto& c : cases) {
    auto r = verify(c.data, c.sig, release);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());

    // The streamed form agrees, and reads the file only for a signature this key made.
    Blake2b digest;
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(),
                       nullptr, 0);
    int loads = 0;
    // The comma counts the call and then returns the data, so loads shows whether the verifier
    // asked for the file. A legacy signature needs it, because the digest alone cannot stand in
    // for the raw bytes.
    auto streamed = verify_digest(
        digest, [&]() -> std::expected<std::string, std::string> { return ++loads, c.data; }, c.sig,
        release);
    EXPECT_EQ(streamed.has_value(), c.ok) << c.name;
    if (!streamed && !r) {
      EXPECT_EQ(streamed.error(), r.error()) << c.name;
    }
    const std::string name = c.name;
    // These cases all carry ED signatures, which the digest settles without the file. They are
    // chosen by how their names begin, so renaming a case in the table can silently drop it from
    // this check.
    if (name.starts_with("other key") || name.starts_with("tampered trusted") ||
        name.starts_with("trusted comment removed") || name.starts_with("prehashed")) {
      EXPECT_EQ(loads, 0) << c.name;
    }
  }
}

TEST_F(MinisignTest, ReadsTheKeySettingAndRefusesBrokenKeys) {
  const std::string pub = read(dir_->path() / "release.pub");
  // The setting is Base64 over the whole .pub text, comment line included, so the key inside it is
  // encoded twice.
  auto from_setting = parse_public_key_setting(base64_encode(pub));
  ASSERT_TRUE(from_setting) << from_setting.error();
  EXPECT_EQ(from_setting->key, key("release").key);
  EXPECT_EQ(from_setting->key_id, key("release").key_id);

  // A key is 42 bytes (mark, key id and 32-byte public key), or 56 characters. The first 40 decode
  // to just 30 bytes. The last bad text has a second key line, which must be refused rather than
  // ignored.
  const std::string key_line = line(pub, 1);
  for (const std::string& bad :
       {std::string(""), std::string("not base64 at all"), key_line.substr(0, 40),
        "untrusted comment: x\n" + key_line + "\n" + key_line}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  EXPECT_FALSE(parse_public_key_setting("!!!"));
}

}  // namespace
}  // namespace lumora::update
