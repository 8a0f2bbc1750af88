#include "screens/outputs.hpp"

#include <algorithm>
#include <utility>

namespace lumora::screens {

using platform::Platform;
using platform::Window;

bool is_output_kind(std::string_view kind) {
  for (auto k : kOutputKinds)
    if (k == kind) return true;
  return false;
}

std::string output_label(std::string_view kind) { return "output-" + std::string(kind); }

std::string output_title(std::string_view kind) {
  return kind == "audience" ? "Lumora Audience" : "Lumora Stage";
}

std::string output_page(std::string_view base_url, std::string_view kind) {
  return std::string(base_url) + "/present/" + std::string(kind) + "?output=desktop";
}

platform::WindowOptions output_window_options(std::string_view base_url, std::string_view kind) {
  platform::WindowOptions o;
  o.label = output_label(kind);
  o.title = output_title(kind);
  o.url = output_page(base_url, kind);
  o.inner_size = platform::LogicalSize{1280, 720};
  o.resizable = false;
  o.decorations = false;
  o.visible = false;
  o.focus = false;
  o.skip_taskbar = true;
  o.browser_keys = false;  // an output is shown to the room, never typed into
  return o;
}

bool covers_screen_exactly(const platform::WindowPlace& place, const ScreenEntry& screen) {
  return place.visible && place.fullscreen && place.outer_position.x == screen.x &&
         place.outer_position.y == screen.y && place.inner_size.width == screen.width &&
         place.inner_size.height == screen.height;
}

bool covers_screen_exactly(Window& window, const ScreenEntry& screen) {
  const auto place = window.place();  // one trip
  return place && covers_screen_exactly(*place, screen);
}

Outputs::Outputs(Timing timing) : timing_(timing) {}

Outputs::~Outputs() { shutdown(); }

void Outputs::set_page_setup(PageSetup setup, std::string base_url) {
  page_setup_ = std::move(setup);
  base_url_ = std::move(base_url);
}

std::optional<ChosenScreen> Outputs::chosen(std::string_view kind) const {
  std::lock_guard lock(registry_mutex_);
  auto it = chosen_.find(kind);
  if (it == chosen_.end()) return std::nullopt;
  return it->second;
}

void Outputs::forget(std::string_view kind, const std::optional<ChosenScreen>& only_if) {
  std::lock_guard lock(registry_mutex_);
  auto it = chosen_.find(kind);
  if (it == chosen_.end()) return;
  if (only_if && !(it->second == *only_if)) return;  // rewritten meanwhile: not ours to drop
  chosen_.erase(it);
}

// --- commands ----------------------------------------------------------------------------------

CommandResult Outputs::open_output(Platform& platform, std::string_view kind,
                                   std::string_view screen) {
  if (!is_output_kind(kind)) return std::unexpected(std::string(kUnknownOutput));
  const auto screens = list_screens(platform);
  const ScreenEntry* found = find_screen(screens, screen, screen);
  if (!found) return std::unexpected(std::string(kScreenNotConnected));

  auto window = platform.find_window(output_label(kind));
  if (!window) {
    auto options = output_window_options(base_url_, kind);
    if (page_setup_) page_setup_(options);
    auto created = platform.create_window(options);
    if (created) {
      window = std::move(*created);
    } else if (!(window = platform.find_window(output_label(kind)))) {
      return std::unexpected(created.error());  // not a second open that created it first
    }
  }
  {
    std::lock_guard lock(registry_mutex_);
    chosen_[std::string(kind)] = ChosenScreen{found->id, found->name};
  }
  start_placement(platform, kind, window, *found);
  if (!watcher_flag_.exchange(true)) start_watcher(platform);
  return json::object{{"kind", kind}, {"screen", to_json(*found)}};
}

CommandResult Outputs::close_output(Platform& platform, std::string_view kind) {
  if (!is_output_kind(kind)) return std::unexpected(std::string(kUnknownOutput));
  forget(kind);
  if (auto window = platform.find_window(output_label(kind))) {
    if (auto closed = window->close(); !closed) return std::unexpected(closed.error());
  }
  return Json(nullptr);
}

CommandResult Outputs::outputs(Platform& platform) {
  const auto screens = list_screens(platform);
  json::array out;
  for (auto kind : kOutputKinds) {
    auto chosen_screen = chosen(kind);
    auto window = platform.find_window(output_label(kind));
    const ScreenEntry* found =
        chosen_screen ? locate(platform, screens, kind, *chosen_screen) : nullptr;
    out.push_back(json::object{
        {"kind", kind},
        {"open", window != nullptr},
        {"screen", found ? Json(found->id) : Json(nullptr)},
        {"screenName", chosen_screen ? Json(chosen_screen->name) : Json(nullptr)},
        {"visible", window && window->is_visible()},
        {"waiting", chosen_screen && !found && window},
    });
  }
  return Json(std::move(out));
}

void Outputs::window_destroyed(Platform& platform, std::string_view label) {
  if (label == platform::kMainWindowLabel) {
    for (auto kind : kOutputKinds) {
      forget(kind);
      if (auto window = platform.find_window(output_label(kind))) (void)window->close();
    }
    return;
  }
  for (auto kind : kOutputKinds)
    if (label == output_label(kind)) forget(kind);
}

void Outputs::monitors_changed(Platform& platform) {
  monitor_changes_.fetch_add(1);
  const auto screens = list_screens(platform);
  for (auto kind : kOutputKinds) {
    auto chosen_screen = chosen(kind);
    if (!chosen_screen) continue;
    auto window = platform.find_window(output_label(kind));
    if (!window || !window->is_visible()) continue;
    // Its screen has gone, or is still there with another size or place: the window keeps its
    // old rectangle until placed again, and that may now lie across another screen (the
    // operator's). Hidden at once, until the watcher has placed it anew.
    const ScreenEntry* found = locate(platform, screens, kind, *chosen_screen);
    const auto place = window->place();
    if (found && place && (covers_screen_exactly(*place, *found) || fitting(*place, screens, *found)))
      continue;
    // Hidden before it leaves full screen, so it is never seen un-full-screened on another screen.
    (void)window->hide();
    (void)window->set_fullscreen(false);
  }
  wake_watcher();
}

void Outputs::window_moved(Platform& platform, Window& window) {
  for (auto kind : kOutputKinds) {
    if (window.label() != output_label(kind)) continue;
    auto chosen_screen = chosen(kind);
    if (!chosen_screen || placing(kind)) return;
    const auto place = window.place();
    if (!place || !place->visible || !place->fullscreen) return;
    const auto screens = list_screens(platform);
    const ScreenEntry* found = locate(platform, screens, kind, *chosen_screen);
    const ScreenEntry* under =
        screen_at(screens, int64_t(place->outer_position.x) + place->inner_size.width / 2,
                  int64_t(place->outer_position.y) + place->inner_size.height / 2);
    if (found && under == found) return;
    // Only hidden: where the manager moved it along with its monitor (the list is older than
    // the move), placing it shows it again as it is.
    (void)window.hide();
    wake_watcher();
    return;
  }
}

// --- threads -----------------------------------------------------------------------------------

bool Outputs::pause(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  platform::wait_until_or_stopped(cv, lock, stop, std::chrono::steady_clock::now() + duration,
                                  [] { return false; });
  return !stop.stop_requested();
}

void Outputs::wake_watcher() {
  {
    std::lock_guard lock(wake_mutex_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

bool Outputs::place(Platform& platform, Window& window, const ScreenEntry& screen,
                    std::stop_token stop) {
  const uint64_t changes = monitor_changes_.load();
  // One trip: out of full screen if it is (then the manager gets its pause and we ask again), or
  // placed before it is shown, so a window manager has no reason to put it anywhere else first.
  auto shown = window.place_on_monitor(screen.monitor, platform::PlaceStep::Show);
  for (int round = 0; shown && shown->left_fullscreen && round < 3; ++round) {
    if (!pause(stop, timing_.leave_fullscreen)) return false;
    shown = window.place_on_monitor(screen.monitor, platform::PlaceStep::Show);
  }
  // The screen may have gone during the pause: never show an output on someone else's screen.
  // The watcher takes it from here, when the screen is back.
  if (shown && !shown->monitor_connected) {
    wake_watcher();
    return !stop.stop_requested();
  }
  if (shown) {
    if (!pause(stop, timing_.settle)) return false;
    (void)window.place_on_monitor(screen.monitor, platform::PlaceStep::Fullscreen);
  }
  // The focus goes back to the operator's window; nothing here waits for it.
  platform.post_to_ui([&platform] {
    if (auto main = platform.find_window(platform::kMainWindowLabel)) (void)main->focus();
  });
  // Monitors changed while placing: let the watcher look again now rather than in 2 s.
  if (monitor_changes_.load() != changes) wake_watcher();
  return !stop.stop_requested();
}

const ScreenEntry* Outputs::locate(Platform& platform, const std::vector<ScreenEntry>& screens,
                                   std::string_view kind, const ChosenScreen& wanted) const {
  const auto named = std::ranges::count(screens, wanted.name, &ScreenEntry::name);
  if (const ScreenEntry* found = find_screen(screens, wanted.id, named == 1 ? wanted.name : ""))
    return found;
  // The identifier is name, place and size: one that the remembered name would give this
  // screen's place and size is the remembered one.
  const ScreenEntry* candidate = nullptr;
  for (const auto& s : screens) {
    if (screen_id(wanted.name, s.x, s.y, s.width, s.height) != wanted.id) continue;
    if (candidate) return nullptr;  // mirrored monitors: no telling which one it was
    candidate = &s;
  }
  if (!candidate) return nullptr;
  for (auto other : kOutputKinds) {
    if (other == kind) continue;
    auto theirs = chosen(other);
    if (theirs && find_screen(screens, theirs->id, theirs->name) == candidate) return nullptr;
  }
  // Never over the operator's window; where it cannot be told, not at all.
  auto main = platform.find_window(platform::kMainWindowLabel);
  const auto place = main ? main->place() : std::nullopt;
  if (!place) return nullptr;
  const ScreenEntry* holds_main =
      screen_at(screens, int64_t(place->outer_position.x) + place->inner_size.width / 2,
                int64_t(place->outer_position.y) + place->inner_size.height / 2);
  return holds_main == candidate ? nullptr : candidate;
}

bool Outputs::fitting(const platform::WindowPlace& place, const std::vector<ScreenEntry>& screens,
                      const ScreenEntry& screen) {
  return place.visible && place.fullscreen &&
         screen_at(screens, int64_t(place.outer_position.x) + place.inner_size.width / 2,
                   int64_t(place.outer_position.y) + place.inner_size.height / 2) == &screen;
}

bool Outputs::settles(Window& window, const std::vector<ScreenEntry>& screens,
                      const ScreenEntry& screen, std::stop_token stop) {
  for (int look = 0; look < 3; ++look) {
    const auto place = window.place();
    if (!place || !fitting(*place, screens, screen)) return false;
    if (!pause(stop, timing_.settle)) return false;
    if (covers_screen_exactly(window, screen)) return true;
  }
  return false;
}

bool Outputs::placing(std::string_view kind) {
  std::lock_guard lock(workers_mutex_);
  for (const auto& p : placements_)
    if (p.kind == kind && !p.done->load()) return true;
  return false;
}

void Outputs::start_placement(Platform& platform, std::string_view kind,
                              std::shared_ptr<Window> window, ScreenEntry screen) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Placement> finished;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto it = placements_.begin(); it != placements_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = placements_.erase(it);
      } else {
        // The newest open of a kind decides where it goes; an older placement of it stops, so a
        // page that opens in a loop does not pile up sleeping threads.
        if (it->kind == kind) it->worker.request_stop();
        ++it;
      }
    }
    placements_.push_back(
        Placement{std::string(kind),
                  platform::Worker([this, p = &platform, window = std::move(window),
                                    screen = std::move(screen), done](std::stop_token stop) {
                    place(*p, *window, screen, stop);
                    done->store(true);
                  }),
                  done});
  }
  // `finished` joins here, outside the lock; those threads have already returned.
}

void Outputs::start_watcher(Platform& platform) {
  platform::Worker previous;
  {
    std::lock_guard lock(workers_mutex_);
    previous = std::move(watcher_);
    watchers_started_.fetch_add(1);
    watcher_ = platform::Worker(
        [this, p = &platform](std::stop_token stop) { watch(*p, std::move(stop)); });
  }
  // The previous watcher cleared the flag as its last act; joining it is immediate.
}

void Outputs::watch(Platform& platform, std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(wake_mutex_);
      platform::wait_until_or_stopped(wake_cv_, lock, stop,
                                      std::chrono::steady_clock::now() + timing_.watch_period,
                                      [this] { return woken_; });
      woken_ = false;
    }
    if (stop.stop_requested()) return;
    {
      // Checked and cleared together, so an open in between still finds a running watcher.
      std::lock_guard lock(registry_mutex_);
      if (chosen_.empty()) {
        watcher_flag_.store(false);
        return;
      }
    }
    check(platform, stop);
  }
}

void Outputs::check(Platform& platform, std::stop_token stop) {
  const auto screens = list_screens(platform);
  if (stop.stop_requested()) return;  // the listing gave up: the loop is ending
  for (auto kind : kOutputKinds) {
    auto chosen_screen = chosen(kind);
    if (!chosen_screen) continue;
    auto window = platform.find_window(output_label(kind));
    if (!window) {
      forget(kind, chosen_screen);
      continue;
    }
    const ScreenEntry* found = locate(platform, screens, kind, *chosen_screen);
    if (!found) {
      if (window->is_visible()) {
        (void)window->hide();
        (void)window->set_fullscreen(false);
      }
      continue;
    }
    // In place only when it covers its screen exactly: a window whose centre is still on its
    // screen may spill onto the next one after a resolution change. A placement still running
    // for this kind is left to finish; it wakes the watcher if monitors changed meanwhile.
    if (placing(kind)) continue;
    if (!covers_screen_exactly(*window, *found) && !settles(*window, screens, *found, stop) &&
        !place(platform, *window, *found, stop))
      return;
    if (found->id != chosen_screen->id) {
      std::lock_guard lock(registry_mutex_);
      auto it = chosen_.find(kind);
      if (it != chosen_.end() && it->second == *chosen_screen)
        it->second = ChosenScreen{found->id, found->name};
    }
  }
}

void Outputs::shutdown() {
  platform::Worker watcher;
  std::vector<Placement> placements;
  {
    std::lock_guard lock(workers_mutex_);
    watcher = std::move(watcher_);
    placements = std::move(placements_);
    placements_.clear();
  }
  watcher.stop_and_join();
  for (auto& p : placements) p.worker.stop_and_join();
  watcher_flag_.store(false);
  std::lock_guard lock(registry_mutex_);
  chosen_.clear();
}

}  // namespace lumora::screens
