/*
 * Checks the embedded asset table against the dist directory on disk, then the choice of content
 * type by path. The helpers rebuild the expected side without the build tool: one lists the files
 * under their table keys, one puts the base URL into page text, one cuts out the script bodies.
 * Each lookup goes through find_asset, and the bytes come back through decompress_asset, whose
 * empty result is the sign of data that does not fit its record.
 */
#include "config/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "support/script_hash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumora::config;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes where the URL was just inserted, so the loop ends only as long as that URL
// does not contain the placeholder.
std::string with_base_url(std::string text) {
  const std::string placeholder = "__LUMORA_DEFAULT_BASE_URL__";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
    text.replace(at, placeholder.size(), lumora::build::kBaseUrl);
  return text;
}

// Every page file of dist/, keyed as the table keys it.
std::vector<std::pair<std::string, fs::path>> dist_files() {
  std::vector<std::pair<std::string, fs::path>> out;
  const fs::path root = LUMORA_DIST_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    fs::path rel = fs::relative(entry.path(), root);
    // The CMakeLists.txt test compares the whole relative path, so only the one at the root is
    // left out, while a leading dot excludes a file in any directory.
    if (rel == "CMakeLists.txt" || rel.filename().string().starts_with(".")) continue;
    // generic_string gives forward slashes on every platform, so a file img/a.png gets the key
    // "/img/a.png".
    out.emplace_back("/" + rel.generic_string(), entry.path());
  }
  return out;
}

// Independent of the build tool: the bodies of <script> elements written plainly.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  for (auto at = html.find("<script>"); at != std::string::npos; at = html.find("<script>", at)) {
    // Eight is the length of "<script>". A tag with attributes does not match, so a script loaded
    // by src is not counted as inline.
    at += 8;
    auto end = html.find("</script>", at);
    out.push_back(html.substr(at, end - at));
  }
  return out;
}

using lumora::testing::sha256_source;

TEST(AssetTable, HoldsExactlyTheDistFilesAndTheyRoundTrip) {
  auto files = dist_files();
  ASSERT_GE(files.size(), 3u);
  // Equal counts, together with every disk key being found below, rule out a leftover entry in the
  // table.
  EXPECT_EQ(embedded_assets().size(), files.size());
  for (const auto& [key, path] : files) {
    const EmbeddedAsset* asset = find_asset(key);
    ASSERT_NE(asset, nullptr) << key;
    std::string expected = read_all(path);
    // Only pages have the base URL put in, so any other file must come back byte for byte.
    if (path.extension() == ".html") expected = with_base_url(expected);
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, expected) << key;
    EXPECT_EQ(asset->size, expected.size()) << key;
    // The 16 bytes of slack allow for a small or already compressed file, which brotli can make
    // slightly larger.
    EXPECT_LT(asset->brotli.size(), asset->size + 16) << key;
  }
}

TEST(AssetTable, PagesCarryTheHashOfTheirInlineScripts) {
  for (const char* key : {"/index.html", "/offline.html"}) {
    const EmbeddedAsset* asset = find_asset(key);
    ASSERT_NE(asset, nullptr) << key;
    auto page = decompress_asset(*asset);
    ASSERT_TRUE(page.has_value());
    auto scripts = inline_scripts(*page);
    ASSERT_EQ(scripts.size(), 1u) << key;
    ASSERT_EQ(asset->script_hashes.size(), 1u) << key;
    // The hash is taken over the page as decompressed, with the base URL already in it, because a
    // browser hashes the exact text it receives.
    EXPECT_EQ(asset->script_hashes[0], sha256_source(scripts[0])) << key;
    EXPECT_EQ(page->find("__LUMORA_DEFAULT_BASE_URL__"), std::string::npos) << key;
  }
  EXPECT_TRUE(find_asset("/logo.png")->script_hashes.empty());
}

TEST(AssetTable, LogoIsAn800SquareRgbaPng) {
  auto png = decompress_asset(*find_asset("/logo.png"));
  ASSERT_TRUE(png.has_value());
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of data
  // and 4 of checksum. The reads below stay inside it.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    auto b = [&](std::size_t i) {
      // Without the step through unsigned char, a byte of 0x80 or more would be sign-extended
      // where char is signed and spoil the sum. The bytes 00 00 03 20 give 3 * 256 + 32 = 800.
      return static_cast<uint32_t>(static_cast<unsigned char>((*png)[i]));
    };
    return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
  };
  EXPECT_EQ(be32(16), 800u);
  EXPECT_EQ(be32(20), 800u);
  EXPECT_EQ((*png)[24], 8);  // bit depth
  EXPECT_EQ((*png)[25], 6);  // colour type: truecolour with alpha
}

TEST(AssetTable, LookupMissesUnknownKeys) {
  // Keys match whole and by case. Even "/" is a miss here, since mapping it to the start page is
  // left to serve_local_page.
  for (const char* key : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/",
                          "/logo.png.bak", "/zzz"})
    EXPECT_EQ(find_asset(key), nullptr) << key;
}

TEST(AssetTable, BrokenDataDoesNotDecompress) {
  const EmbeddedAsset& real = *find_asset("/index.html");
  EmbeddedAsset shorter = real;
  shorter.size -= 1;  // the data is longer than recorded
  EXPECT_FALSE(decompress_asset(shorter).has_value());
  EmbeddedAsset longer = real;
  // Here the stream ends one byte before the recorded size, which must fail just as surplus data
  // does.
  longer.size += 1;
  EXPECT_FALSE(decompress_asset(longer).has_value());
  EmbeddedAsset truncated = real;
  truncated.brotli = real.brotli.first(real.brotli.size() / 2);
  EXPECT_FALSE(decompress_asset(truncated).has_value());
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EmbeddedAsset garbage{"/x", junk, 4, {}};
  EXPECT_FALSE(decompress_asset(garbage).has_value());
}

TEST(ContentType, ByExtension) {
  // Letter case is ignored and only the last extension counts, so "/archive.tar.gz" is judged by
  // gz. A dot in a directory name or at the very end gives no extension and falls back to the
  // octet-stream type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a/b.HTM", "text/html; charset=utf-8"},
      {"/logo.png", "image/png"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/site.css", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/mark.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/photo.JPG", "image/jpeg"},
      {"/font.woff2", "font/woff2"},
      {"/readme", "application/octet-stream"},
      {"/dir.d/readme", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
