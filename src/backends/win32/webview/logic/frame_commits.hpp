// Which document a frame shows, from its own navigation events. WebView2 numbers each navigation
// (NavigationId): its redirects start again under the same number, and ContentLoading names the
// navigation that committed. A commit can also come without any NavigationStarting (about:blank
// first, a frame swapped to srcdoc), so the last address that started is not the document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lumora::platform::webview {

class FrameCommits {
 public:
  // A NavigationStarting, or a redirect's hop, the policy let through.
  void started(uint64_t navigation, std::string url);
  // A NavigationStarting (or hop) the policy cancelled: that navigation commits nothing.
  void cancelled(uint64_t navigation);
  // ContentLoading of `navigation`.
  void committed(uint64_t navigation);
  // The address of the committed document: "" while nothing committed that was seen (the
  // message's Source then stands), nullopt after a commit no NavigationStarting announced (no
  // message matches it until a commit that was announced).
  const std::optional<std::string>& document() const { return document_; }

 private:
  static constexpr size_t kMaxPending = 16;  // navigations that never commit (downloads, 204s)
  std::map<uint64_t, std::string> pending_;
  std::optional<std::string> document_{std::string()};
};

}  // namespace lumora::platform::webview
