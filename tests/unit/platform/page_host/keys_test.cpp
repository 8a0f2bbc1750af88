/*
 * Pins down how keys, mouse buttons and wheel turns become browser actions, and how a zoom action
 * becomes a new zoom level. key_action, button_action and wheel_action each give a KeyAction, with
 * None meaning that the shell does nothing with the input. next_zoom takes the current level and
 * such an action and gives the level to set, or no value when the action is not about zoom. The
 * tests are tables of input and expected result, and the calls share no state, so rows can be
 * added in any order.
 */
#include "platform/page_host/keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace lumora::platform::page_host {
namespace {

// Flags not named keep their defaults. Designated initialisers must follow the order of
// declaration, which is why shift comes before alt in kAltShift.
constexpr Modifiers kNone{};
constexpr Modifiers kCtrl{.ctrl = true};
constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kAlt{.alt = true};
constexpr Modifiers kCtrlShift{.ctrl = true, .shift = true};
constexpr Modifiers kCtrlAlt{.ctrl = true, .alt = true};
constexpr Modifiers kAltShift{.shift = true, .alt = true};
constexpr Modifiers kSuper{.super = true};
constexpr Modifiers kCtrlSuper{.ctrl = true, .super = true};

// Modifiers have to match as a set: Ctrl+R reloads, Ctrl+Shift+R does nothing. Shift is tolerated
// for zooming in with Plus and zooming out with Minus, but not for Digit0, so Ctrl+Shift+0 gives
// None.
TEST(Keys, TableMapsTheBrowserKeysAndNothingElse) {
  struct Case {
    Key key;
    Modifiers mods;
    KeyAction action;
    // Names the row in a failure message; it takes no part in the lookup.
    const char* what;
  };
  const std::vector<Case> cases = {
      {Key::F, kCtrl, KeyAction::Find, "Ctrl+F"},
      {Key::F3, kNone, KeyAction::FindNext, "F3"},
      {Key::F3, kShift, KeyAction::FindPrevious, "Shift+F3"},
      {Key::P, kCtrl, KeyAction::Print, "Ctrl+P"},
      {Key::R, kCtrl, KeyAction::Reload, "Ctrl+R"},
      {Key::F5, kNone, KeyAction::Reload, "F5"},
      {Key::Plus, kCtrl, KeyAction::ZoomIn, "Ctrl++ (keypad)"},
      {Key::Plus, kCtrlShift, KeyAction::ZoomIn, "Ctrl+Shift+= gives '+'"},
      {Key::Equal, kCtrl, KeyAction::ZoomIn, "Ctrl+="},
      {Key::Minus, kCtrl, KeyAction::ZoomOut, "Ctrl+-"},
      {Key::Minus, kCtrlShift, KeyAction::ZoomOut, "Ctrl+Shift+-"},
      {Key::Digit0, kCtrl, KeyAction::ZoomReset, "Ctrl+0"},
      {Key::Left, kAlt, KeyAction::Back, "Alt+Left"},
      {Key::Right, kAlt, KeyAction::Forward, "Alt+Right"},
      {Key::BrowserBack, kNone, KeyAction::Back, "Back key"},
      {Key::BrowserForward, kNone, KeyAction::Forward, "Forward key"},
      // Plain typing and editing keys stay the page's.
      {Key::F, kNone, KeyAction::None, "F"},
      {Key::F, kShift, KeyAction::None, "Shift+F"},
      {Key::P, kNone, KeyAction::None, "P"},
      {Key::R, kNone, KeyAction::None, "R"},
      {Key::Digit0, kNone, KeyAction::None, "0"},
      {Key::Plus, kNone, KeyAction::None, "+"},
      {Key::Equal, kNone, KeyAction::None, "="},
      {Key::Minus, kShift, KeyAction::None, "_"},
      {Key::Left, kNone, KeyAction::None, "Left"},
      {Key::Left, kCtrl, KeyAction::None, "Ctrl+Left moves by word"},
      {Key::Left, kAltShift, KeyAction::None, "Alt+Shift+Left"},
      {Key::Right, kCtrlAlt, KeyAction::None, "Ctrl+Alt+Right switches workspace"},
      // Extra modifiers make another key: Ctrl+Shift+R, Ctrl+Alt+F, Ctrl+Shift+P, Ctrl+F5...
      {Key::R, kCtrlShift, KeyAction::None, "Ctrl+Shift+R"},
      {Key::F, kCtrlAlt, KeyAction::None, "Ctrl+Alt+F"},
      {Key::P, kCtrlShift, KeyAction::None, "Ctrl+Shift+P"},
      {Key::F5, kCtrl, KeyAction::None, "Ctrl+F5"},
      {Key::F3, kCtrl, KeyAction::None, "Ctrl+F3"},
      {Key::Digit0, kCtrlShift, KeyAction::None, "Ctrl+Shift+0"},
      {Key::Plus, kCtrlAlt, KeyAction::None, "Ctrl+Alt++"},
      {Key::F, kCtrlSuper, KeyAction::None, "Super+Ctrl+F"},
      {Key::Left, kSuper, KeyAction::None, "Super+Left tiles the window"},
      {Key::BrowserBack, kAlt, KeyAction::None, "Alt+Back key"},
      // Developer tools keys reach nothing.
      {Key::Other, kNone, KeyAction::None, "F12"},
      {Key::Other, kCtrlShift, KeyAction::None, "Ctrl+Shift+I"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_action(c.key, c.mods), c.action) << c.what;
}

TEST(Keys, MouseButtonsAndCtrlWheel) {
  EXPECT_EQ(button_action(MouseButton::Back), KeyAction::Back);
  EXPECT_EQ(button_action(MouseButton::Forward), KeyAction::Forward);
  EXPECT_EQ(button_action(MouseButton::Other), KeyAction::None);

  struct Case {
    Modifiers mods;
    // Only the sign counts: -0.1 zooms in just as -1 does, and positive values zoom out.
    double dy;
    KeyAction action;
  };
  // Ctrl is required, Shift beside it is tolerated and Alt is not. NaN is neither below nor above
  // zero, so like 0 it must give None.
  const std::vector<Case> cases = {
      {kCtrl, -1, KeyAction::ZoomIn},
      {kCtrl, 1, KeyAction::ZoomOut},
      {kCtrl, -0.1, KeyAction::ZoomIn},
      {kCtrlShift, 1, KeyAction::ZoomOut},
      {kCtrl, 0, KeyAction::None},
      {kNone, -1, KeyAction::None},
      {kShift, 1, KeyAction::None},
      {kCtrlAlt, -1, KeyAction::None},
      {kCtrl, std::nan(""), KeyAction::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wheel_action(c.mods, c.dy), c.action) << c.dy << " ctrl=" << c.mods.ctrl;
}

TEST(Keys, ZoomStepsFromHalfToThreeTimes) {
  // Walking in from 1.0 visits every step once and stops at the end.
  std::vector<double> up, down;
  // The walk ends when a step returns the level it was given, as 3.0 does for ZoomIn. A next_zoom
  // that did not settle at the end would keep this loop running.
  for (double level = 1.0;;) {
    double next = *next_zoom(level, KeyAction::ZoomIn);
    if (next == level) break;
    // The assignment both records the step and makes it the start of the next one.
    up.push_back(level = next);
  }
  for (double level = 1.0;;) {
    double next = *next_zoom(level, KeyAction::ZoomOut);
    if (next == level) break;
    down.push_back(level = next);
  }
  // The doubles are compared exactly, so next_zoom has to return the step values themselves;
  // levels multiplied up by a factor would miss them through rounding.
  EXPECT_EQ(up, (std::vector<double>{1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0}));
  EXPECT_EQ(down, (std::vector<double>{0.9, 0.8, 0.75, 0.67, 0.5}));

  struct Case {
    double level;
    KeyAction action;
    // No value means that the action does not concern zoom, which differs from a zoom action that
    // leaves the level as it was.
    std::optional<double> next;
  };
  // From 1.2, between the steps 1.1 and 1.25, zooming in gives 1.25 and zooming out 1.1. Outside
  // the range the result is the nearest end: 0.1 goes to 0.5 even when zooming out, as there is no
  // lower step. A level of 0 or NaN counts as 1.0, hence 1.1 going in and 0.9 going out.
  const std::vector<Case> cases = {
      {1.0, KeyAction::ZoomReset, 1.0},
      {2.5, KeyAction::ZoomReset, 1.0},
      {1.2, KeyAction::ZoomIn, 1.25},  // between steps: the nearer step that way
      {1.2, KeyAction::ZoomOut, 1.1},
      {1.1000001, KeyAction::ZoomIn, 1.25},  // a step read back with rounding is that step
      {0.6699999, KeyAction::ZoomOut, 0.5},
      {5.0, KeyAction::ZoomOut, 3.0},  // a level set elsewhere comes back into range
      {0.1, KeyAction::ZoomIn, 0.5},
      {0.1, KeyAction::ZoomOut, 0.5},
      {0.0, KeyAction::ZoomIn, 1.1},  // no level: as from 100 %
      {std::nan(""), KeyAction::ZoomOut, 0.9},
      {1.0, KeyAction::Reload, std::nullopt},
      {1.0, KeyAction::None, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_zoom(c.level, c.action), c.next) << c.level << " " << int(c.action);
}

}  // namespace
}  // namespace lumora::platform::page_host
