#include "update/updater.hpp"

#include "update/manifest.hpp"

namespace lumora::update {
namespace {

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
    auto answer = https_get(release.url, config_.package_limits);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected("Download request failed with status: " +
                             std::to_string(answer->status));
    }
    auto signature = base64_decode(release.signature);
    if (!signature) return std::unexpected("the release signature is not valid Base64");
    if (auto ok = verify(answer->body, *signature, key_); !ok) {
      return std::unexpected("the package's signature is not valid: " + ok.error());
    }
    return std::move(answer->body);
  }

  Result<> install(const Release& release, const std::string& package) override {
    if (!config_.install) return std::unexpected("this build cannot install updates");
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
