/*
 * Decides the whole answer to a request from its address and method. answer_local_request checks
 * the address first, then the method, and calls `serve` only when both pass; each branch sets
 * status, headers and body, and finish then adds the common headers and the reason.
 * answer_scheme_request wraps it and turns its nullopt into a 404.
 */
#include "config/local_answer.hpp"

#include <algorithm>

#include "core/page_url.hpp"

namespace lumora::config {
namespace {

bool clean_header_text(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      // Statuses from `serve` outside the list still get a reason: 302 gives "OK", 503 gives
      // "Error".
      return status < 400 ? "OK" : "Error";
  }
}

// Every load gets fresh nonces, so nothing may be kept; nor may a type be guessed.
void finish(LocalAnswer& answer) {
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.reason = std::string(reason_for(answer.status));
}

}  // namespace

std::optional<LocalAnswer> answer_local_request(
    std::string_view url, std::string_view method,
    const std::function<platform::LocalResponse(std::string_view path)>& serve) {
  auto u = lumora::parse_page_url(url);
  if (!u || !lumora::names_local_host(url)) return std::nullopt;

  LocalAnswer answer;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!clean_header_text(name) || !clean_header_text(value)) return;
    answer.headers.emplace_back(name, value);
  };
  // The comparison is case-sensitive, as HTTP methods are: "head" on the exact local address ends
  // in the 405 branch.
  const bool head = method == "HEAD";
  if (!lumora::is_exact_local_address(url)) {
    // Another form of the local host: answered here, so it never reaches whatever listens on the
    // loopback interface under a name the shell's pages trust.
    answer.status = 400;
    add("Content-Type", "text/plain; charset=utf-8");
    answer.body = "Bad request";
  } else if (method != "GET" && !head) {
    answer.status = 405;
    add("Content-Type", "text/plain; charset=utf-8");
    add("Allow", "GET, HEAD");
    answer.body = "Method not allowed";
  } else {
    std::string path(u->encoded_path());
    if (path.empty()) path = "/";
    // Calling an empty std::function would throw, so a missing `serve` answers 404.
    platform::LocalResponse local =
        serve ? serve(path)
              : platform::LocalResponse{404, "text/plain; charset=utf-8", "Not found", {}};
    answer.status = local.status;
    add("Content-Type", local.content_type);
    for (const auto& [name, value] : local.headers) add(name, value);
    answer.body = std::move(local.body);
  }
  // Cleared only here, so a HEAD runs the same branch as a GET and keeps its status and headers.
  if (head) answer.body.clear();
  finish(answer);
  return answer;
}

LocalAnswer answer_scheme_request(
    std::string_view url, std::string_view method,
    const std::function<platform::LocalResponse(std::string_view path)>& serve) {
  // nullopt also covers an address that does not parse. Below, the method decides only about the
  // body: a POST gets 404 here, not 405.
  if (auto answer = answer_local_request(url, method, serve)) return std::move(*answer);
  LocalAnswer answer;
  answer.status = 404;
  answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  if (method != "HEAD") answer.body = "Not found";
  finish(answer);
  return answer;
}

}  // namespace lumora::config
