// Addresses as pages report them, parsed with Boost.URL. Web views hand out WHATWG-normalised
// addresses, which may still hold bytes that RFC 3986 forbids (a space or "<" in a data: address,
// "|" or a stray "%" in a path); those are percent-encoded before a second parse, so a decision
// never falls back to looking at text prefixes.
#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::access {

// nullopt when the text is no absolute address even after re-encoding.
std::optional<boost::urls::url> parse_page_url(std::string_view text);

// The scheme in lower case ("" when the text does not parse).
std::string url_scheme(std::string_view text);

// The host as written (still percent-encoded), ASCII letters in lower case; "" when none.
std::string url_host(const boost::urls::url_view_base& url);

std::string ascii_lower(std::string_view text);

}  // namespace lumora::access
