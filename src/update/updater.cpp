/*
 * Fetches the release manifest and the package over https, lets a package through only once its
 * signature checks out against the configured key, and hands installation and restart to callbacks
 * from the configuration. make_updater refuses an endpoint that is not https, or an unreadable
 * key, before the object exists. From then on check() yields the release that download() takes,
 * and download() returns the bytes install() expects. Nothing is remembered between calls, so
 * install() relies on its caller to pass bytes that came from download().
 */
#include "update/updater.hpp"

#include <sodium.h>

#include <fstream>

#include "sys/files.hpp"
#include "update/manifest.hpp"

namespace lumora::update {
namespace {

namespace fs = std::filesystem;

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(UpdaterConfig config, PublicKey key) : config_(std::move(config)), key_(key) {}

  Result<std::optional<Release>> check() override {
    auto answer = https_get(config_.endpoint, config_.manifest_limits);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected("Manifest request failed with status: " +
                             std::to_string(answer->status));
    }
    return read_manifest(answer->body, config_.target, config_.kind, config_.current_version);
  }

  Result<std::string> download(const Release& release) override {
    auto signature = base64_decode(release.signature);
    if (!signature) return std::unexpected("the release signature is not valid Base64");
    auto folder = make_private_folder();
    if (!folder) return std::unexpected(folder.error());
    // Removes the folder on each return below, success included. It is declared before `out` and
    // so destroyed after it, which closes the stream before the file goes; the error_code overload
    // keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{*folder};

    // Streamed to disk and hashed as it arrives: what the host sends never sits in memory.
    const fs::path file = *folder / "package";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write the download to " + file.string());
    crypto_generichash_state hash;
    // The output length is one of BLAKE2b's parameters, so it must equal the one given to
    // crypto_generichash_final: another length gives an unrelated digest, not a shorter one.
    crypto_generichash_init(&hash, nullptr, 0, Blake2b{}.size());
    auto status = https_get_to(
        release.url, config_.package_limits, [&](std::string_view piece, std::string& why) {
          out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
          if (!out) {
            why = "cannot write the download to " + file.string();
            return false;
          }
          crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()),
                                    piece.size());
          return true;
        });
    if (!status) return std::unexpected(status.error());
    if (*status < 200 || *status > 299) {
      return std::unexpected("Download request failed with status: " + std::to_string(*status));
    }
    // Closing flushes what the stream still buffers, so a full disk may show only here. It must
    // also come before load() reads the file back.
    out.close();
    if (!out) return std::unexpected("cannot write the download to " + file.string());
    Blake2b digest;
    crypto_generichash_final(&hash, digest.data(), digest.size());

    auto load = [&]() -> std::expected<std::string, std::string> {
      auto bytes = sys::read_file(file);
      if (!bytes) return std::unexpected("cannot read the download back from " + file.string());
      return std::move(*bytes);
    };
    if (auto ok = verify_digest(digest, load, *signature, key_); !ok) {
      return std::unexpected("the package's signature is not valid: " + ok.error());
    }
    // Only a package this key signed is read into memory; checked again there, so what is kept
    // is exactly what was verified, whatever happens to the file meanwhile.
    auto package = load();
    if (!package) return std::unexpected(package.error());
    if (auto ok = verify(*package, *signature, key_); !ok) {
      return std::unexpected("the package's signature is not valid: " + ok.error());
    }
    // A valid signature does not say which product or release the bytes are; this callback does.
    // When it is unset, the signature alone decides.
    if (config_.identify) {
      if (auto ok = config_.identify(release, *package); !ok) return std::unexpected(ok.error());
    }
    return std::move(*package);
  }

  InstallResult install(const Release& release, const std::string& package) override {
    if (!config_.install) {
      return std::unexpected(InstallFailure{"this build cannot install updates"});
    }
    return config_.install(release, package);
  }

  Result<> restart() override {
    if (!config_.restart) return std::unexpected("this build cannot restart itself");
    return config_.restart();
  }

 private:
  UpdaterConfig config_;
  PublicKey key_;
};

}  // namespace

Result<std::shared_ptr<Updater>> make_updater(const UpdaterConfig& config) {
  if (!config.endpoint.starts_with("https://")) {
    return std::unexpected("the update address is not an https address");
  }
  auto key = parse_public_key_setting(config.pubkey);
  if (!key) return std::unexpected(key.error());
  return std::make_shared<HttpUpdater>(config, *key);
}

}  // namespace lumora::update
