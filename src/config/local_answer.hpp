// The local page origin's answer to one request, the same for every backend: which requests are
// the shell's, their status, headers and body. Backends differ only in how they deliver it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/application.hpp"

namespace lumora::config {

struct LocalAnswer {
  int status = 200;
  std::string reason;  // "OK", "Bad Request", "Not Found", "Method Not Allowed"
  // None holds CR, LF or NUL: a header that could end the block early is left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for HEAD
};

// nullopt when the address does not name the local host (the request is not the shell's). Every
// form of the local host is answered, never passed on: another form than the exact local origin
// (user info, a port, another scheme, the host in another case or escaped) with 400; a method other than GET and HEAD with 405; a
// path through `serve` (config::serve_local_page, given the path without query and fragment),
// 404 for what it does not hold. Every answer says Cache-Control: no-store (pages carry fresh
// nonces) and X-Content-Type-Options: nosniff; pages carry their Content-Security-Policy with
// frame-ancestors from `serve`.
std::optional<LocalAnswer> answer_local_request(
    std::string_view url, std::string_view method,
    const std::function<platform::LocalResponse(std::string_view path)>& serve);

// For a backend whose every request of the local scheme comes to the shell (WebKitGTK's scheme
// handler): the answer above, or for an address of the scheme that does not name the local host,
// Not Found with the same headers. Nothing of the scheme is ever passed on.
LocalAnswer answer_scheme_request(
    std::string_view url, std::string_view method,
    const std::function<platform::LocalResponse(std::string_view path)>& serve);

}  // namespace lumora::config
