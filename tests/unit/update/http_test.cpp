// The updater's HTTPS fetch. Refusals are checked everywhere; in dev builds on Linux it also runs
// against a real server on this machine (https_fixture.py), reached as the dev build reaches the
// update host: through a loopback CONNECT proxy, trusting the stand-in's certificate. Each case
// is served as a faulty or hostile host would serve it.
#include <gtest/gtest.h>

#include <string>

#include "config/build_version.hpp"
#include "update/http.hpp"

#ifdef LUMORA_HTTPS_FIXTURE
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "config/build_settings.hpp"
#endif

namespace lumora::update {
namespace {

#ifdef LUMORA_HTTPS_FIXTURE
using namespace std::chrono_literals;

class HttpsFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path cert(build::kDevStandinCert);
    auto key = cert;
    key.replace_extension(".key");
    ASSERT_TRUE(std::filesystem::exists(cert) && std::filesystem::exists(key))
        << "no stand-in certificate: run bash standin/make_cert.sh";
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", LUMORA_HTTPS_FIXTURE, cert.c_str(), key.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("ready ")) << "the fixture server did not start: " << line;
    ::setenv("LUMORA_DEV_PROXY_PORT", line.substr(6).c_str(), 1);
  }

  void TearDown() override {
    if (stdin_ >= 0) ::close(stdin_);  // the fixture ends when its input closes
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  static std::string at(const std::string& path) {
    return "https://" + std::string(build::kUpdateHost) + path;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
};

FetchLimits limits(std::size_t max_bytes = 1000) {
  FetchLimits l;
  l.max_bytes = max_bytes;
  l.connect_timeout = 5s;
  l.total_timeout = 20s;
  l.stall_timeout = 20s;
  return l;
}

TEST_F(HttpsFetch, TheByteCapHoldsWithAndWithoutALength) {
  struct Case {
    std::string path;
    bool fits;
  };
  const Case cases[] = {
      {"/size/1000", true},      {"/size/1001", false},     {"/size/0", true},
      {"/chunked/1000", true},   {"/chunked/1001", false},  {"/chunked/200000", false},
  };
  for (const Case& c : cases) {
    auto r = https_get(at(c.path), limits(1000));
    if (c.fits) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->status, 200) << c.path;
      EXPECT_EQ(r->body.size(), std::stoul(c.path.substr(c.path.rfind('/') + 1))) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), "the answer from " + at(c.path) + " is larger than 1000 bytes")
          << c.path;
    }
  }
}

TEST_F(HttpsFetch, TheStreamingFormNeverHandsOnMoreThanTheCap) {
  std::size_t taken = 0;
  auto r = https_get_to(at("/chunked/200000"), limits(5000),
                        [&](std::string_view piece, std::string&) {
                          taken += piece.size();
                          return true;
                        });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the answer from " + at("/chunked/200000") + " is larger than 5000 bytes");
  EXPECT_LE(taken, 5000u);
  // A sink that refuses ends the transfer with its own sentence.
  r = https_get_to(at("/size/100"), limits(), [](std::string_view, std::string& why) {
    why = "the disk is full";
    return false;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the disk is full");
}

TEST_F(HttpsFetch, RedirectsAreFollowedOverHttpsOnlyAndNotForEver) {
  auto ok = https_get(at("/redirect/https"), limits());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(10, 'x'));

  auto chain = https_get(at("/redirect/chain/5"), limits());
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->body, "end");

  // A downgrade to http is refused, not followed.
  auto http = https_get(at("/redirect/http"), limits());
  ASSERT_FALSE(http);
  EXPECT_NE(http.error().find("Protocol \"http\" not supported"), std::string::npos)
      << http.error();

  for (const char* path : {"/redirect/chain/6", "/redirect/loop"}) {
    auto r = https_get(at(path), limits());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "Maximum (5) redirects followed") << path;
  }
}

TEST_F(HttpsFetch, AnyStatusIsAnAnswerForTheCallerToJudge) {
  for (int status : {404, 500, 503}) {
    auto r = https_get(at("/status/" + std::to_string(status)), limits());
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "status " + std::to_string(status));
  }
}

TEST_F(HttpsFetch, SendsTheAcceptHeaderAndTheShellsUserAgent) {
  FetchLimits l = limits();
  l.accept = "application/json";
  auto r = https_get(at("/echo"), l);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "Accept: application/json\nUser-Agent: Lumora/" +
                         std::string(build::kVersion) + "\n");
}

TEST_F(HttpsFetch, AServerThatStopsOrCrawlsIsGivenUp) {
  struct Case {
    std::string path;
    std::chrono::seconds stall, total;
    std::string says;
  };
  const Case cases[] = {
      // Stops sending: the stall limit ends it long before the total time-out.
      {"/stall", 2s, 30s, "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds"},
      // Sends, but too slowly to finish: the total time-out ends it.
      {"/trickle", 30s, 3s, "Operation timed out after 3"},
  };
  for (const Case& c : cases) {
    FetchLimits l = limits(100000);
    l.stall_timeout = c.stall;
    l.total_timeout = c.total;
    const auto start = std::chrono::steady_clock::now();
    auto r = https_get(at(c.path), l);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.says)) << c.path << ": " << r.error();
    EXPECT_LT(took, std::min(c.stall, c.total) + 5s) << c.path;
  }
}

#endif  // LUMORA_HTTPS_FIXTURE

TEST(HttpsGet, RefusesAddressesThatAreNotHttpsBeforeConnecting) {
  struct Case {
    std::string address, error;
  };
  // (A scheme that this libcurl build does not know at all, such as ftp on Windows, is "not a
  // valid address" there and "not an https address" elsewhere: left out of the table.)
  const Case cases[] = {
      {"http://releases.lumora.app/desktop/latest.json",
       "not an https address: http://releases.lumora.app/desktop/latest.json"},
      {"HTTP://releases.lumora.app/", "not an https address: HTTP://releases.lumora.app/"},
      {"file:///etc/passwd", "not an https address: file:///etc/passwd"},
      {"releases.lumora.app/latest.json", "not a valid address: releases.lumora.app/latest.json"},
      {"", "not a valid address: "},
      {"https://", "not a valid address: https://"},
  };
  for (const Case& c : cases) {
    auto r = https_get(c.address, FetchLimits{});
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error(), c.error) << c.address;
  }
}

}  // namespace
}  // namespace lumora::update
