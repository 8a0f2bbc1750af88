#include "platform/page_host/keys.hpp"

#include <array>
#include <cmath>

namespace lumora::platform::page_host {

namespace {

constexpr std::array kZoomSteps{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
// Levels closer than this to a step count as that step (levels travel as floating point).
constexpr double kSameLevel = 0.005;

bool only_ctrl(Modifiers m) { return m.ctrl && !m.alt && !m.super && !m.shift; }
bool only_alt(Modifiers m) { return m.alt && !m.ctrl && !m.super && !m.shift; }
bool none(Modifiers m) { return !m.ctrl && !m.alt && !m.super && !m.shift; }

}  // namespace

KeyAction key_action(Key key, Modifiers m) {
  switch (key) {
    case Key::F:
      return only_ctrl(m) ? KeyAction::Find : KeyAction::None;
    case Key::F3:
      if (m.ctrl || m.alt || m.super) return KeyAction::None;
      return m.shift ? KeyAction::FindPrevious : KeyAction::FindNext;
    case Key::P:
      return only_ctrl(m) ? KeyAction::Print : KeyAction::None;
    case Key::R:
      return only_ctrl(m) ? KeyAction::Reload : KeyAction::None;
    case Key::F5:
      return none(m) ? KeyAction::Reload : KeyAction::None;
    case Key::Plus:
      // '+' needs Shift on most layouts, so Shift does not count against it.
      return m.ctrl && !m.alt && !m.super ? KeyAction::ZoomIn : KeyAction::None;
    case Key::Equal:
      return only_ctrl(m) ? KeyAction::ZoomIn : KeyAction::None;
    case Key::Minus:
      return m.ctrl && !m.alt && !m.super ? KeyAction::ZoomOut : KeyAction::None;
    case Key::Digit0:
      return only_ctrl(m) ? KeyAction::ZoomReset : KeyAction::None;
    case Key::Left:
      return only_alt(m) ? KeyAction::Back : KeyAction::None;
    case Key::Right:
      return only_alt(m) ? KeyAction::Forward : KeyAction::None;
    case Key::BrowserBack:
      return none(m) ? KeyAction::Back : KeyAction::None;
    case Key::BrowserForward:
      return none(m) ? KeyAction::Forward : KeyAction::None;
    case Key::Other:
      break;
  }
  return KeyAction::None;
}

KeyAction button_action(MouseButton button) {
  switch (button) {
    case MouseButton::Back:
      return KeyAction::Back;
    case MouseButton::Forward:
      return KeyAction::Forward;
    case MouseButton::Other:
      break;
  }
  return KeyAction::None;
}

KeyAction wheel_action(Modifiers m, double dy) {
  if (!m.ctrl || m.alt || m.super || !(dy < 0 || dy > 0)) return KeyAction::None;
  return dy < 0 ? KeyAction::ZoomIn : KeyAction::ZoomOut;
}

std::optional<double> next_zoom(double level, KeyAction action) {
  if (!std::isfinite(level) || level <= 0) level = 1.0;
  switch (action) {
    case KeyAction::ZoomReset:
      return 1.0;
    case KeyAction::ZoomIn:
      for (double step : kZoomSteps)
        if (step > level + kSameLevel) return step;
      return kMaxZoom;
    case KeyAction::ZoomOut:
      for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it)
        if (*it < level - kSameLevel) return *it;
      return kMinZoom;
    default:
      return std::nullopt;
  }
}

std::string history_keys_script() {
  // The table's Alt+Left / Alt+Right, as the page sees them. Only keydowns from the user count
  // (isTrusted), and the decision waits until every listener of the page, its late ones on
  // window included, has seen the event.
  return R"JS((() => {
  const step = (e) => {
    if (!e.altKey || e.ctrlKey || e.shiftKey || e.metaKey) return 0;
    return e.key === 'ArrowLeft' ? -1 : e.key === 'ArrowRight' ? 1 : 0;
  };
  const history = window.history;
  window.addEventListener('keydown', (e) => {
    const n = e.isTrusted ? step(e) : 0;
    if (n) setTimeout(() => { if (!e.defaultPrevented) history.go(n); }, 0);
  }, true);
})();)JS";
}

}  // namespace lumora::platform::page_host
