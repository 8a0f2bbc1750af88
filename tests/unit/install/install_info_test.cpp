/*
 * Runs desktop_install_info on a fake platform rooted in a temporary folder and checks both the
 * answer and the bytes left in install.json. An acceptable stored identifier is returned as it
 * stands and the file stays untouched; an unusable file is replaced, and the answer then reports a
 * first launch. When nothing can be written the call still succeeds, but a data folder that cannot
 * be resolved is an error. The InstallId tests try the acceptance rule and the generator without
 * any file.
 */
#include "install/install_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "config/build_settings.hpp"
#include "config/build_version.hpp"
#include "backends/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "sys/files.hpp"

namespace lumora::install {
namespace {

const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF";
const std::string kLower = "0123456789abcdef0123456789abcdef";

// regex_match has to cover the whole string, so this means exactly 32 lower-case digits. Upper
// case is accepted in a stored identifier but does not pass as a new one.
bool is_new_id(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

class InstallInfo : public ::testing::Test {
 protected:
  InstallInfo() { p.root = tmp.path(); }
  std::filesystem::path dir() const { return tmp.path() / "data" / build::kAppId; }
  std::filesystem::path file() const { return dir() / "install.json"; }
  // Plants the file by way of x.tmp, so that install.json.tmp is left to the code under test. A
  // failed ASSERT returns from this helper alone; the calling test carries on.
  void store(const std::string& bytes) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(sys::replace_file(file(), dir() / "x.tmp", bytes));
  }
  // On failure the error text is recorded first and a null value returned, so the log names the
  // cause before the caller trips over the lacking members.
  Json call() {
    auto r = desktop_install_info(p);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }
  // Declared before p and therefore destroyed after it, so the folder outlives the platform that
  // points into it.
  testing::TempDir tmp;
  platform::fake::FakePlatform p;
};

TEST_F(InstallInfo, FirstCallCreatesTheFileAndLaterCallsReuseIt) {
  Json first = call();
  std::string id(first.at("install_id").as_string());
  EXPECT_TRUE(is_new_id(id)) << id;
  EXPECT_TRUE(first.at("first_launch").as_bool());
  // The file holds the identifier alone. first_launch is not stored; the second call says false
  // because it finds an identifier here.
  EXPECT_EQ(sys::read_file(file()), R"({"install_id":")" + id + R"("})");

  Json second = call();
  EXPECT_EQ(second.at("install_id").as_string(), id);
  EXPECT_FALSE(second.at("first_launch").as_bool());
  EXPECT_EQ(sys::read_file(file()), R"({"install_id":")" + id + R"("})");
}

TEST_F(InstallInfo, DescribesThisBuild) {
  Json info = call();
  EXPECT_EQ(info.at("version").as_string(), build::kVersion);
  EXPECT_EQ(info.at("platform").as_string(), build::kPlatformName);
  EXPECT_EQ(info.at("os").as_string(),
            std::string(build::kPlatformName) + " " + std::string(build::kArch));
  // The five are first_launch, install_id, os, platform and version. A member added to the answer
  // has to be added here as well.
  EXPECT_EQ(info.as_object().size(), 5u);
  std::string text = to_canonical(info);
  EXPECT_TRUE(text.starts_with(R"({"first_launch":true,"install_id":")")) << text;
}

TEST_F(InstallInfo, AcceptedStoredIdentifiersAreReturnedAsStoredAndLeftAlone) {
  // Lower, upper and mixed case are all accepted. The last file has other members and loose
  // spacing, and must still not be rewritten in canonical form.
  const std::vector<std::string> files = {
      R"({"install_id":")" + kLower + R"("})",
      R"({"install_id":")" + kUpper + R"("})",
      R"({"install_id":")" + kLower.substr(0, 16) + kUpper.substr(16) + R"("})",
      R"( { "other": [1, 2], "install_id": ")" + kLower + R"(", "z": null } )",
  };
  for (const auto& bytes : files) {
    store(bytes);
    Json info = call();
    auto doc = parse_json(bytes);
    EXPECT_EQ(info.at("install_id"), doc->at("install_id")) << bytes;
    EXPECT_FALSE(info.at("first_launch").as_bool()) << bytes;
    EXPECT_EQ(sys::read_file(file()), bytes);
  }
}

TEST_F(InstallInfo, UnusableFilesAreReplacedByANewIdentifierOnly) {
  // The cases with a wrong character keep the length at 32 bytes, for example 31 digits and a "g",
  // so they must be turned down for their content and not for their length.
  const std::vector<std::string> files = {
      "",
      "not json",
      "[]",
      R"(["install_id"])",
      "null",
      "{}",
      R"({"install_id":")" + kLower.substr(1) + R"("})",        // 31
      R"({"install_id":")" + kLower + R"(0"})",                 // 33
      R"({"install_id":")" + kLower.substr(1) + R"(g"})",       // g
      R"({"install_id":")" + kLower.substr(1) + R"( "})",       // space
      R"({"install_id":")" + kLower.substr(2) + "\xc3\xa9\"}",  // 32 bytes, not ASCII
      R"({"install_id":1234})",
      R"({"install_id":null})",
      R"({"extra":"kept?","install_id":"short"})",
      R"({"install_id":")" + kLower + R"(")",  // truncated
  };
  for (const auto& bytes : files) {
    store(bytes);
    Json info = call();
    std::string id(info.at("install_id").as_string());
    EXPECT_TRUE(is_new_id(id)) << bytes;
    EXPECT_TRUE(info.at("first_launch").as_bool()) << bytes;
    // The replacement holds nothing but the new identifier: the "extra" member of one of the files
    // above is not carried over.
    EXPECT_EQ(sys::read_file(file()), R"({"install_id":")" + id + R"("})") << bytes;
  }
}

// An extra member nested past the bridge's depth must not cost the identifier; one nested past
// what the shell reads at all is not written over, so the identifier is still there for a fix.
TEST_F(InstallInfo, DeeplyNestedMembersNeverCostTheIdentifier) {
  // The arrays sit inside the outer object, so the whole text is one level deeper than the
  // argument.
  auto with_depth = [](std::size_t depth) {
    return R"({"extra":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"install_id":")" + kLower + R"("})";
  };
  const std::string readable = with_depth(70);
  store(readable);
  Json info = call();
  EXPECT_EQ(info.at("install_id").as_string(), kLower);
  EXPECT_FALSE(info.at("first_launch").as_bool());
  EXPECT_EQ(sys::read_file(file()), readable);

  // With the outer object this comes to kFileMaxDepth + 1 levels, just one more than the limit.
  const std::string too_deep = with_depth(kFileMaxDepth);
  store(too_deep);
  info = call();
  // The stored identifier could not be read, so the answer is that of a first launch, yet the file
  // keeps its bytes.
  EXPECT_TRUE(info.at("first_launch").as_bool());
  EXPECT_EQ(sys::read_file(file()), too_deep);
}

// The temporary file is never written through: a link left there stays pointing at an untouched
// file, and install.json becomes a file of its own.
TEST_F(InstallInfo, LinkAtTheTemporaryNameIsNotWrittenThrough) {
  std::filesystem::create_directories(dir());
  const auto outside = tmp.path() / "elsewhere.txt";
  std::ofstream(outside) << "precious";
  // Windows: links need a privilege most users lack, and mingw's library makes none at all.
  std::error_code ec;
  // The link takes the name used for the temporary file. Opening that name for writing in the
  // ordinary way would follow the link and overwrite elsewhere.txt.
  std::filesystem::create_symlink(outside, dir() / "install.json.tmp", ec);
  if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
  Json info = call();
  EXPECT_TRUE(info.at("first_launch").as_bool());
  EXPECT_EQ(sys::read_file(outside), "precious");
  // symlink_status does not follow links. Plain status would report a regular file even if
  // install.json were itself a link.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
  // The second call finds the same identifier, which shows that the new install.json was written
  // completely.
  EXPECT_EQ(call().at("install_id"), info.at("install_id"));
}

TEST_F(InstallInfo, UnwritableFolderStillAnswersWithAFreshIdentifierEachTime) {
  // data/ is a file, so the application data folder can never be created.
  ASSERT_TRUE(sys::replace_file(tmp.path() / "data", tmp.path() / "data.tmp", "x"));
  // Nothing can be kept between the two calls, so each makes its own identifier. call() also
  // expects success, so the failed write must not surface as an error.
  Json a = call(), b = call();
  EXPECT_TRUE(a.at("first_launch").as_bool());
  EXPECT_TRUE(b.at("first_launch").as_bool());
  EXPECT_NE(a.at("install_id"), b.at("install_id"));
}

TEST_F(InstallInfo, UnresolvableDataFolderFailsWithItsErrorAndTouchesNothing) {
  // The resolver's text has to come back unchanged, and no folder may be created on the way.
  p.data_dir_error = "no home folder";
  auto r = desktop_install_info(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home folder");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

TEST(InstallId, AcceptanceRule) {
  struct Case {
    Json value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {Json(kLower), true},
      {Json(kUpper), true},
      {Json(kLower.substr(1)), false},
      {Json(kLower + "a"), false},
      {Json("g" + kLower.substr(1)), false},
      {Json("-" + kLower.substr(1)), false},
      {Json(kLower.substr(2) + "\xc3\xa9"), false},
      {Json(12345678901234567), false},
      {Json(nullptr), false},
      {Json(json::array{Json(kLower)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_install_id(c.value), c.accepted) << c.value;
}

TEST(InstallId, FreshIdentifiersAreLowerHexAndNeverRepeatOnAThread) {
  // The time and the number are the same for both identifiers, so whatever makes them differ has
  // to change from call to call.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string a = make_install_id(t, 42), b = make_install_id(t, 42);
  EXPECT_TRUE(is_new_id(a)) << a;
  EXPECT_TRUE(is_new_id(b)) << b;
  EXPECT_NE(a, b);  // same inputs, next keys
  // Each half is 16 digits, or 64 bits. Were the halves equal, the identifier would carry only
  // half of its 128 bits.
  EXPECT_NE(a.substr(0, 16), a.substr(16));
  // A clock before 1970 still makes an identifier.
  EXPECT_TRUE(is_new_id(
      make_install_id(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), 1)));
}

}  // namespace
}  // namespace lumora::install
