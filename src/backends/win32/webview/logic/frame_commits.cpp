/*
 * Holds each started navigation's address until its commit moves it into document_ or its
 * cancellation discards it.
 */
#include "backends/win32/webview/logic/frame_commits.hpp"

#include <utility>

namespace lumora::platform::webview {

void FrameCommits::started(uint64_t navigation, std::string url) {
  pending_[navigation] = std::move(url);  // a redirect's hop replaces the address before it
  // The map is sorted by navigation number, so the lowest one is dropped.
  if (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
}

void FrameCommits::cancelled(uint64_t navigation) { pending_.erase(navigation); }

void FrameCommits::committed(uint64_t navigation) {
  auto it = pending_.find(navigation);
  if (it == pending_.end()) {
    document_.reset();
    return;
  }
  document_ = std::move(it->second);
  pending_.erase(it);
}

}  // namespace lumora::platform::webview
