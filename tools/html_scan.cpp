/*
 * Scans an HTML page held in memory and returns one quoted SHA-256 source string per inline
 * script, or an error text at the first problem. A single index moves forward through the page
 * from one '<' to the next, and the small case-insensitive helpers decide which element starts
 * there, where its tag ends and whether it has a given attribute. Results and errors are views or
 * strings built from the input, which is not modified. A count of the placeholder over the whole
 * page runs last, because it is compared with the tally gathered during the walk.
 */
#include "html_scan.hpp"

#include <sodium.h>

#include <cctype>

namespace lumora::tools {

namespace {

// Only `text` is lowercased, so `prefix` must already be lowercase or it cannot match. Testing
// `at` first keeps the unsigned subtraction from wrapping.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at > text.size() || text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (starts_with_ci(text, i, needle)) return i;
  }
  return std::string_view::npos;
}

// The end of the opening tag starting at `lt` ('<'): the index just past its '>', honouring quoted
// attribute values. npos when the tag is not closed.
std::size_t tag_end(std::string_view html, std::size_t lt) {
  char quote = 0;
  for (std::size_t i = lt + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whether the opening tag text carries an attribute named `name` (case-insensitive).
bool has_attribute(std::string_view tag, std::string_view name) {
  // Skips the element name. If no delimiter is found, `i` is npos and the loop does not run.
  std::size_t i = tag.find_first_of(" \t\r\n\f/>");
  while (i < tag.size()) {
    while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '/'))
      ++i;
    std::size_t start = i;
    while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '=' &&
           tag[i] != '>' && tag[i] != '/')
      ++i;
    // Names are compared before any value is consumed, so data-x="src" does not count as a src
    // attribute.
    if (i > start && i - start == name.size() && starts_with_ci(tag, start, name)) return true;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        while (i < tag.size() && tag[i] != q) ++i;
        ++i;
      } else {
        // A slash does not end an unquoted value: in src=/a/b.js the whole path is skipped rather
        // than read as further names.
        while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '>')
          ++i;
      }
    }
    // Guarantees progress when no name was read, as at the closing '>'; otherwise the loop would
    // never end.
    if (i == start) ++i;
  }
  return false;
}

// Whether an element named `name` starts at `lt`.
bool element_at(std::string_view html, std::size_t lt, std::string_view name) {
  if (!starts_with_ci(html, lt + 1, name)) return false;
  std::size_t after = lt + 1 + name.size();
  // The delimiter check rejects longer names, so "<scripted>" is not taken for a script.
  return after < html.size() && (std::isspace(static_cast<unsigned char>(html[after])) ||
                                 html[after] == '>' || html[after] == '/');
}

}  // namespace

std::string hash_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The length macro includes the terminating NUL: 32 digest bytes give 44 characters, so the
  // buffer holds 45.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Walks the page's elements: hashes every inline script (no src attribute) over the exact bytes
// between its tags, and checks that every style element carries the nonce placeholder and that the
// placeholder appears nowhere else. Comments are skipped.
std::expected<std::vector<std::string>, std::string> scan_html(std::string_view html) {
  std::vector<std::string> hashes;
  std::size_t placeholders_in_tags = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return std::unexpected("unterminated comment");
      if (html.substr(i, end - i).find(kNonceToken) != std::string_view::npos)
        return std::unexpected("nonce placeholder inside a comment");
      i = end + 3;
      continue;
    }
    bool script = element_at(html, i, "script");
    bool style = element_at(html, i, "style");
    if (!script && !style) {
      // Steps one character only, so the search resumes at the next '<'. Closing tags also come
      // through here, since '/' follows their '<'.
      ++i;
      continue;
    }
    std::size_t open_end = tag_end(html, i);
    if (open_end == std::string_view::npos) return std::unexpected("unterminated opening tag");
    std::string_view tag = html.substr(i, open_end - i);
    // An exact, case-sensitive match, double quotes included. A single-quoted nonce is not
    // tallied, so the final count rejects it.
    bool nonced = tag.find(kNonceAttribute) != std::string_view::npos;
    if (nonced) ++placeholders_in_tags;
    if (style && !nonced)
      return std::unexpected("a <style> element lacks " + std::string(kNonceAttribute));
    std::string_view closing = script ? "</script" : "</style";
    std::size_t close = find_ci(html, closing, open_end);
    if (close == std::string_view::npos)
      return std::unexpected("missing " + std::string(closing) + ">");
    std::string_view body = html.substr(open_end, close - open_end);
    if (body.find(kNonceToken) != std::string_view::npos)
      return std::unexpected("nonce placeholder inside an element's text");
    if (script && !has_attribute(tag, "src")) hashes.push_back(hash_source(body));
    // Jumping past the body keeps text such as "<!--" or "<style>" inside a script from being read
    // as markup.
    i = close + closing.size();
  }
  std::size_t total = 0;
  for (std::size_t at = html.find(kNonceToken); at != std::string_view::npos;
       at = html.find(kNonceToken, at + 1))
    ++total;
  // Each tag adds at most one to the tally, so a tag holding the placeholder twice gives 2 against
  // 1 and fails too.
  if (total != placeholders_in_tags)
    return std::unexpected("nonce placeholder outside a <style> or <script> opening tag");
  return hashes;
}

}  // namespace lumora::tools
