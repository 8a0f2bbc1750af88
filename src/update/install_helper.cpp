// The root helper the package installs: pkexec runs it, under its own polkit action, when the
// user accepts an update. It trusts nothing but root's own copy of the file.
//
//   install-update <package file> <sha-256 of the verified bytes> <version> <signature>
//
// <signature>: the release's signature as the manifest carries it (Base64 of the .minisig file),
// checked again here against the key built in: a caller other than the shell gets nothing
// installed that was not released.
//
// Exit status 0 when installed; otherwise one sentence on stderr and status 1 (2 for a wrong
// call). Never 126 or 127, which pkexec keeps for "not authorised".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/build_settings.hpp"
#include "update/deb.hpp"
#include "update/version.hpp"

namespace {

bool is_sha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

int fail(const std::string& sentence, int status) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumora;
  if (argc != 5 || argv[1][0] != '/' || !is_sha256(argv[2]) || !update::parse_version(argv[3])) {
    return fail("usage: install-update <absolute package path> <sha-256> <version> <signature>", 2);
  }
  if (geteuid() != 0) return fail("install-update must run as root (through pkexec)", 2);
  // The file must be the asking user's; pkexec says who that is. Run as root directly, root's.
  unsigned owner = 0;
  if (const char* uid = std::getenv("PKEXEC_UID")) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid, &end, 10);
    if (!*uid || *end) return fail("PKEXEC_UID is not a user id", 2);
    owner = static_cast<unsigned>(value);
  }
  auto key = update::parse_public_key_setting(build::kUpdaterPubkey);
  if (!key) return fail(key.error(), 1);
  auto minisig = update::base64_decode(argv[4]);
  if (!minisig) return fail("the release signature is not valid Base64", 2);
  auto installed = update::deb::install_verified(argv[1], argv[2], *minisig, *key,
                                                 build::kPackageName, argv[3], owner);
  if (!installed) return fail(installed.error(), 1);
  return 0;
}
