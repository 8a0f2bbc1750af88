// The page side of find in page, the same in every backend: where the keyboard was in the page
// when find opened, given back when it closes. A search moves the page's selection to its
// matches, which leaves a focused field with its focus ring but no caret, so typing after find
// would go nowhere. Both scripts run in the top document, in a script world of the shell's own:
// no page script sees what they keep.
#pragma once

#include <string_view>

namespace lumora::platform::page_host {

// Keeps the element with the keyboard (through same-origin frames) and its caret or selection.
inline constexpr std::string_view kKeepFindFocusScript = R"JS((() => {
  let doc = document, el = doc.activeElement;
  while (el && (el.tagName === 'IFRAME' || el.tagName === 'FRAME')) {
    let inner = null;
    try { inner = el.contentDocument; } catch (e) { inner = null; }
    if (!inner) break;
    doc = inner;
    el = inner.activeElement;
  }
  const kept = {el: null, start: null, end: null, direction: 'none', range: null};
  if (el && el !== doc.body && el !== doc.documentElement) {
    kept.el = el;
    try {
      if (typeof el.selectionStart === 'number') {
        kept.start = el.selectionStart; kept.end = el.selectionEnd;
        kept.direction = el.selectionDirection || 'none';
      }
    } catch (e) {}
    const selection = doc.getSelection();
    if (kept.start === null && selection && selection.rangeCount)
      kept.range = selection.getRangeAt(0).cloneRange();
  }
  window.__lumoraFindKept = kept;
})();)JS";

// Gives the kept element its caret or selection back (and so the keyboard), if it is still in
// the page.
inline constexpr std::string_view kGiveFindFocusBackScript = R"JS((() => {
  const kept = window.__lumoraFindKept;
  window.__lumoraFindKept = null;
  if (!kept || !kept.el || !kept.el.isConnected) return;
  kept.el.focus({preventScroll: true});
  if (kept.start !== null) {
    try { kept.el.setSelectionRange(kept.start, kept.end, kept.direction); } catch (e) {}
  } else if (kept.range) {
    const selection = kept.el.ownerDocument.getSelection();
    selection.removeAllRanges();
    selection.addRange(kept.range);
  }
})();)JS";

}  // namespace lumora::platform::page_host
