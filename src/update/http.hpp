// HTTPS GET with libcurl: https only (redirects too), verified TLS, time-outs and a size cap.
// Blocks the calling thread; never call it on the UI thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace lumora::update {

struct FetchLimits {
  std::string accept;                       // the Accept header
  std::size_t max_bytes = 1 << 20;          // a longer body fails the request
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{60};
  // A transfer slower than 1 KiB/s for this long is given up (a server that stops answering).
  std::chrono::seconds stall_timeout{30};
};

struct Response {
  long status = 0;
  std::string body;
};

// Any answer with a status is a Response; the caller judges the status.
std::expected<Response, std::string> https_get(const std::string& url, const FetchLimits& limits);

// Takes each piece of the body as it arrives; false aborts the transfer with `why`.
using BodySink = std::function<bool(std::string_view piece, std::string& why)>;

// The same request, handing the body to `sink` piece by piece instead of holding it: memory stays
// flat whatever the server sends. Bodies over the cap fail as with https_get. The status on success.
std::expected<long, std::string> https_get_to(const std::string& url, const FetchLimits& limits,
                                              const BodySink& sink);

struct Route {
  std::string proxy;    // "http://127.0.0.1:<port>": tunnel through this proxy
  std::string ca_file;  // trust this certificate file instead of the system's
};

}  // namespace lumora::update
