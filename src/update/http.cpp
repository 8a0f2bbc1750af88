/*
 * Fetches an https address with libcurl, handing the body to a callback piece by piece or
 * collecting it in memory. https_get wraps https_get_to with a callback that appends to a string.
 * https_get_to checks the address, sets up a fresh handle and blocks in curl_easy_perform, which
 * calls on_data and on_progress as it goes. on_data leaves its reason for stopping in the Sink,
 * and https_get_to reads that before curl's own result code.
 */
#include "update/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "config/build_settings.hpp"
#include "config/build_version.hpp"
#include "platform/worker.hpp"
#include "update/profile.hpp"

namespace lumora::update {
namespace {

struct Sink {
  const BodySink* take;
  std::size_t max = 0;
  std::size_t received = 0;
  bool too_big = false;
  std::string refused;  // why the sink stopped the transfer
};

// A chunked body announces no length, so the cap is counted here too.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Compares with the room left instead of adding, so no sum can overflow; received never exceeds
  // max, so the subtraction cannot wrap. With max 100 and received 90, a piece of 10 bytes passes
  // and one of 11 stops the transfer.
  if (n > sink.max - sink.received) {
    sink.too_big = true;
    return 0;  // aborts the transfer
  }
  sink.received += n;
  std::string why;
  if (!(*sink.take)(std::string_view(data, n), why)) {
    // https_get_to recognises a refusal by this text not being empty, so a callback that gives no
    // reason still needs one here.
    sink.refused = why.empty() ? "the answer could not be kept" : why;
    return 0;
  }
  return n;
}

// A fetch on a Worker that is asked to stop gives up, as the Worker's blocking calls do.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return platform::stop_requested_here() ? 1 : 0;
}

std::string host_of(CURLU* url) {
  char* host = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string out = host;
  curl_free(host);
  return out;
}

}  // namespace

std::expected<Response, std::string> https_get(const std::string& address,
                                               const FetchLimits& limits) {
  std::string body;
  auto status = https_get_to(address, limits, [&](std::string_view piece, std::string&) {
    body.append(piece);
    return true;
  });
  if (!status) return std::unexpected(status.error());
  return Response{*status, std::move(body)};
}

std::expected<long, std::string> https_get_to(const std::string& address, const FetchLimits& limits,
                                              const BodySink& take) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("not a valid address: " + address);
  }
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  const bool https = scheme && std::string(scheme) == "https";
  curl_free(scheme);
  if (!https) return std::unexpected("not an https address: " + address);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("the HTTP client could not start");
  CURL* c = curl.get();
  Sink sink{&take, limits.max_bytes};
  char error[CURL_ERROR_SIZE] = {};
  const std::string user_agent = "Lumora/" + std::string(build::kVersion);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (!limits.accept.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Accept: " + limits.accept).c_str()));
  }

  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  // Turns away a body whose announced length is over the cap before it is read; on_data counts the
  // rest.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  // libcurl calls on_progress only while this is 0; otherwise a stop request would go unnoticed
  // during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Proxies from the environment are not for the updater; the route says where to go.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Chosen once, from the host in the address given; a redirect to another host keeps the same
  // proxy and CA file.
  const Route route = route_for(host_of(url.get()));
  if (!route.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, route.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  if (!route.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, route.ca_file.c_str());
    // Clears libcurl's default certificate folder, so that it is not consulted beside ca_file.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode done = curl_easy_perform(c);
  // The Sink's reasons come first: when on_data stops a transfer, curl reports only a general
  // write error, which would hide the cause.
  if (sink.too_big || done == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("the answer from " + address + " is larger than " +
                           std::to_string(limits.max_bytes) + " bytes");
  }
  if (!sink.refused.empty()) return std::unexpected(sink.refused);
  if (done != CURLE_OK) {
    return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(done)));
  }
  long status = 0;
  // Any HTTP status counts as success here, a 404 included, and by now its body has already gone
  // to the callback; the caller must check the number before using what it received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace lumora::update
