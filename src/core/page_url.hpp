// Addresses as pages report them, parsed with Boost.URL. Web views hand out WHATWG-normalised
// addresses, which may still hold bytes that RFC 3986 forbids (a space or "<" in a data: address,
// "|" or a stray "%" in a path); those are percent-encoded before a second parse, so a decision
// never falls back to looking at text prefixes.
#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// nullopt when the text is no absolute address even after re-encoding.
std::optional<boost::urls::url> parse_page_url(std::string_view text);

// The scheme in lower case ("" when the text does not parse).
std::string url_scheme(std::string_view text);

// The host as written (still percent-encoded), ASCII letters in lower case; "" when none.
std::string url_host(const boost::urls::url_view_base& url);

std::string ascii_lower(std::string_view text);

// Whether the address is exactly on this build's local page origin: the local scheme, the local
// host byte for byte (no escape, no other case), no user info and no port, not even an empty one.
// The local origin answers nothing else, so none of its pages runs at a look-alike address.
bool is_exact_local_address(std::string_view text);

// "scheme://host[:port]" of an address with a host, scheme and host in lower case, the port as
// written, user info left out; "" for one with none (data:, about:, blob:, mailto:), which is
// never the same origin as another address.
std::string url_origin(std::string_view text);
// The host the engine connects to: percent-decoded, ASCII lower case, one trailing dot dropped.
std::string resolved_host(const boost::urls::url_view_base& url);

// Whether the address reaches the local page host, in any form: the local scheme (or, where that
// is http, any scheme that goes over the network to the same name) and the local host, whatever
// user info, port, letter case, escapes or trailing dot it carries. Only the exact local origin
// serves the shell's pages; every other form of it is refused, never passed to the network.
bool names_local_host(std::string_view url);

// The text handed to the system's handler for an address: every byte that may not stand in an
// address (space, '"', '<', controls, non-ASCII, a '%' that starts no escape) percent-encoded,
// so a handler's "%1" receives one argument whatever the page wrote.
std::string encode_for_handler(std::string_view url);

}  // namespace lumora
