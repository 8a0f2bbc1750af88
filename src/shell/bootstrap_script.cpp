/*
 * Builds the JavaScript set-up script for a page by filling three markers in a fixed template. The
 * script publishes the base URL and platform as globals, marks the root element, sets a cookie on
 * service hosts and sends links to foreign hosts through window.open. Values pass through
 * js_string_literal before they enter the template; the service domain is first made into a
 * regular expression, so its escapes are laid down in two layers.
 */
#include "shell/bootstrap_script.hpp"

#include <cstdio>

namespace lumora::shell {

namespace {

// The template; @BASE_URL@, @PLATFORM@ and @SERVICE_PATTERN@ become string literals. Every step
// that can throw is guarded so that a failure skips that step only.
constexpr std::string_view kTemplate = R"JS((function () {
  window.__LUMORA_URL__ = @BASE_URL@;
  window.__LUMORA_DESKTOP__ = true;
  window.__LUMORA_PLATFORM__ = @PLATFORM@;

  // The root element may not exist yet when this runs at document start.
  function mark() {
    try {
      document.documentElement.classList.add("lm-desktop", 'lm-' + @PLATFORM@);
      return true;
    } catch (e) {
      return false;
    }
  }
  if (!mark()) {
    try {
      var observer = new MutationObserver(function () {
        if (mark()) observer.disconnect();
      });
      observer.observe(document, { childList: true });
    } catch (e) {}
    try {
      document.addEventListener("DOMContentLoaded", mark);
    } catch (e) {}
  }

  var serviceHost = new RegExp(@SERVICE_PATTERN@);
  function onService(host) {
    return serviceHost.test(host);
  }

  try {
    if (onService(location.hostname)) {
      document.cookie = "lm_desktop=1; path=/; max-age=31536000; secure; samesite=lax";
    }
  } catch (e) {}

  // Links to foreign sites open through window.open, which the shell's new-window policy decides.
  document.addEventListener("click", function (event) {
    var target = event.target;
    if (!target || typeof target.closest !== "function") return;
    var link = target.closest("a[href]");
    if (!link || event.defaultPrevented) return;
    var url;
    try {
      url = new URL(link.getAttribute("href"), location.href);
    } catch (e) {
      return;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return;
    if (onService(url.hostname) || url.hostname === location.hostname) return;
    event.preventDefault();
    window.open(url.href, "_blank");
  }, true);
})();
)JS";

// "(^|\.)" + the domain with regular-expression characters escaped + "$".
std::string service_pattern(std::string_view domain) {
  // For "a.b" the result is (^|\.)a\.b$, which matches "a.b" and "x.a.b" but not "xa.b".
  // js_string_literal later doubles the backslashes, and the page's JavaScript parser undoes that
  // before RegExp sees the pattern.
  std::string out = "(^|\\.)";
  for (char c : domain) {
    if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

}  // namespace

// The result includes its own double quotes, so template markers stand bare. Other bytes, UTF-8
// sequences among them, are copied unchanged.
std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a byte such as 0xe2 would be negative and pass the
    // test for control characters below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // These three bytes are U+2028 or U+2029 in UTF-8, which older JavaScript engines take as
      // line ends inside a string literal.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips two bytes here; the loop's own increment passes the third.
      i += 2;
    } else if (c == '<') {
      out += "\\u003c";  // no "</script" or "<!--" can end or bend an enclosing element
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string bootstrap_script(std::string_view base_url, std::string_view service_domain,
                             std::string_view platform_name) {
  // One pass over the template, so a value that happens to contain "@NAME@" stays as it is.
  const std::string url = js_string_literal(base_url);
  const std::string platform = js_string_literal(platform_name);
  const std::string pattern = js_string_literal(service_pattern(service_domain));
  std::string script;
  std::string_view rest = kTemplate;
  // Each turn copies the text before the next '@' and then consumes at least that character, so
  // the loop ends. Inserted values go only to the output and are never searched.
  for (std::size_t at; (at = rest.find('@')) != std::string_view::npos;) {
    script += rest.substr(0, at);
    rest.remove_prefix(at);
    if (rest.starts_with("@BASE_URL@")) {
      script += url;
      // The count is the marker's full length with both '@' signs, and must change with the
      // marker's name; the same holds for the two below.
      rest.remove_prefix(10);
    } else if (rest.starts_with("@PLATFORM@")) {
      script += platform;
      rest.remove_prefix(10);
    } else if (rest.starts_with("@SERVICE_PATTERN@")) {
      script += pattern;
      rest.remove_prefix(17);
    } else {
      // An '@' that starts no known marker is kept as plain text.
      script += '@';
      rest.remove_prefix(1);
    }
  }
  // What follows the last '@' still has to be added, or the script would lose its end.
  script += rest;
  return script;
}

}  // namespace lumora::shell
