/*
 * Parses page addresses and answers questions about their scheme, host and origin. Text that
 * Boost.URL refuses goes through reencode and is parsed again; the functions that judge raw text
 * then work on the parsed address and give an empty string, false or nullopt when there is none.
 * url_host and resolved_host take an address already parsed and differ in that the first keeps
 * percent escapes while the second decodes them. Nothing is remembered between calls.
 */
#include "core/page_url.hpp"

#include <boost/url/parse.hpp>

#include "config/build_settings.hpp"

namespace lumora {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_uri_char(char c, bool keep_brackets) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '@':  // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    case '[':
    case ']':
      return keep_brackets;
    default:
      return false;
  }
}

// Percent-encodes every byte that cannot stand in a URI, and a "%" that starts no escape.
std::string reencode(std::string_view text, bool keep_brackets) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An existing escape is kept, so encoding twice gives the same text as encoding once. "%41"
    // stays, while "%zz" becomes "%25zz" and a final "100%" becomes "100%25".
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += c;
    } else if (c != '%' && is_uri_char(c, keep_brackets)) {
      out += c;
    } else {
      // Unsigned first: a non-ASCII byte may be a negative char, and its shift would then give a
      // negative index into kHex. Byte 0xC3 becomes "%C3".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<boost::urls::url> parse_page_url(std::string_view text) {
  // Text that is already legal is returned unchanged. The url copy owns its characters, which
  // matters below, where the parsed view points into a string that dies with the loop pass.
  if (auto r = boost::urls::parse_uri(text)) return boost::urls::url(*r);
  // Brackets are legal only around an IPv6 host; try keeping them first.
  for (bool keep_brackets : {true, false}) {
    std::string fixed = reencode(text, keep_brackets);
    if (auto r = boost::urls::parse_uri(fixed)) return boost::urls::url(*r);
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string url_scheme(std::string_view text) {
  auto url = parse_page_url(text);
  return url ? ascii_lower(url->scheme()) : std::string();
}

std::string url_host(const boost::urls::url_view_base& url) {
  if (!url.has_authority()) return {};
  return ascii_lower(url.encoded_host());
}

bool is_exact_local_address(std::string_view text) {
  auto url = parse_page_url(text);
  return url && ascii_lower(url->scheme()) == build::kLocalScheme && url->has_authority() &&
         !url->has_userinfo() && !url->has_port() && url->encoded_host() == build::kLocalHost;
}

std::string url_origin(std::string_view text) {
  auto url = parse_page_url(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return {};
  std::string origin = ascii_lower(url->scheme()) + "://" + url_host(*url);
  if (url->has_port() && !url->port().empty()) origin += ":" + std::string(url->port());
  return origin;
}

std::string resolved_host(const boost::urls::url_view_base& url) {
  if (!url.has_authority()) return {};
  // Decoding has to come before lowering: "%4C" turns into "L" and only then into "l".
  std::string host = ascii_lower(url.host());
  if (host.ends_with('.')) host.pop_back();
  return host;
}

bool names_local_host(std::string_view text) {
  auto url = parse_page_url(text);
  if (!url || !url->has_authority()) return false;
  std::string scheme = ascii_lower(url->scheme());
  bool reaches = scheme == build::kLocalScheme;
  // With http as the local scheme, these other schemes can reach the same host name, so they count
  // too. With any other local scheme, only that scheme does.
  if (build::kLocalScheme == "http")
    reaches = reaches || scheme == "https" || scheme == "ws" || scheme == "wss";
  return reaches && resolved_host(*url) == build::kLocalHost;
}

std::string encode_for_handler(std::string_view url) { return reencode(url, true); }

}  // namespace lumora
