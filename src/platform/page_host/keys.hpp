// The browser keys of every shell window (find, print, reload, zoom, history): which key, button
// or wheel turn means what, and the zoom steps. Decided here once, so every backend agrees; a
// backend only turns its native events into these names and carries the action out.
//
// The page comes first: a backend acts on a key only after the page has seen its keydown and not
// cancelled it (preventDefault), as a browser does. Output windows take none of these.
#pragma once

#include <optional>
#include <string>

namespace lumora::platform::page_host {

// The keys the table knows, by what they mean on the keyboard (layout-independent for letters
// and digits: the backend names the key its layout's first group gives).
enum class Key {
  Other,
  F,
  P,
  R,
  Digit0,
  Plus,   // '+' (on most layouts Shift and '='), or the keypad's
  Equal,  // '=' unshifted: Ctrl+= zooms in as Ctrl++ does
  Minus,  // '-' or the keypad's
  F3,
  F5,
  Left,
  Right,
  BrowserBack,     // a keyboard's own Back key
  BrowserForward,  // and Forward key
};

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;  // the logo key; no browser key here uses it
};

enum class KeyAction {
  None,
  Find,          // open the find bar (or focus it again)
  FindNext,      // the next match; opens the bar when it is closed
  FindPrevious,  // the previous match; likewise
  Print,
  Reload,
  ZoomIn,
  ZoomOut,
  ZoomReset,
  Back,
  Forward,
};

// The action of a key pressed with these modifiers; None for any key the shell leaves alone
// (every developer-tools key among them).
KeyAction key_action(Key key, Modifiers mods);

enum class MouseButton { Other, Back, Forward };
// The mouse's own back and forward buttons (X11 buttons 8 and 9, XBUTTON1/2 on Windows).
KeyAction button_action(MouseButton button);

// A wheel turn with Ctrl held zooms: away from the user (dy < 0) in, towards the user out.
// Without Ctrl, or with no vertical movement, the wheel is the page's.
KeyAction wheel_action(Modifiers mods, double dy);

// Zoom levels as factors of the page's own size (1.0), text and layout together: the steps a
// browser offers, from 50 % to 300 %. ZoomIn/ZoomOut go to the next step up or down from any
// level (one between two steps goes to the nearer step in that direction), and stay at the ends;
// ZoomReset gives 1.0. nullopt for an action that is not a zoom.
std::optional<double> next_zoom(double level, KeyAction action);
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;

// A script for a page's top document, run in a script world of the shell's own (no page script
// can reach it): the history keys (Alt+Left, Alt+Right) go back or forward once the keydown has
// gone through the page uncancelled. Some web views keep arrow keys to themselves even when the
// page leaves them, so the page side decides these two; the same table as key_action.
std::string history_keys_script();

}  // namespace lumora::platform::page_host
