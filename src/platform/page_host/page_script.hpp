// The page side of the command bridge, written once for every backend: the function a document
// calls (window.__LUMORA_INVOKE__), with every refusal it makes before a call leaves the page.
// Header-only, so the GTK web process's module embeds the same text as the WebView2 document
// script. Only the transport differs between the worlds, and it is the factory's one parameter.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bridge_text.hpp"

namespace lumora::platform::page_script {

// `(function (send) { ... })`: evaluated as an expression and called once per document with the
// world's transport, send(name, argsJsonText, resolve, reject); returns the call function. Promise,
// JSON.stringify and the string helpers are captured when it is called, before page scripts run,
// so a page replacing them later cannot reroute a call.
//
// Names are matched byte for byte, but a name only reaches the native end as UTF-8 text, which
// ends at a NUL and turns a lone surrogate into U+FFFD ('offline_status\u0000x' would arrive as
// 'offline_status'). Such a name can be no command and no grant names it, so it is refused here
// with the access check's own sentence, built from the name exactly as the page gave it.
inline constexpr std::string_view kCallFunctionSource = R"JS((function (send) {
  'use strict';
  const P = Promise, stringify = JSON.stringify, apply = Reflect.apply;
  const codeAt = String.prototype.charCodeAt;
  function travels(name) {
    for (let i = 0; i < name.length; i++) {
      const c = apply(codeAt, name, [i]);
      if (c === 0 || (c >= 0xDC00 && c <= 0xDFFF)) return false;
      if (c >= 0xD800 && c <= 0xDBFF) {
        const next = apply(codeAt, name, [i + 1]);
        if (!(next >= 0xDC00 && next <= 0xDFFF)) return false;
        i++;
      }
    }
    return true;
  }
  return function (name, args) {
    return new P(function (resolve, reject) {
      if (typeof name !== 'string') { reject(@NAME_NOT_TEXT@); return; }
      if (!travels(name)) { reject(@NOT_ALLOWED_BEFORE@ + name + @NOT_ALLOWED_AFTER@); return; }
      let text;
      try { text = stringify(args ?? {}); } catch (e) { text = undefined; }
      if (typeof text !== 'string') { reject(@ARGS_BEFORE@ + name + @ARGS_AFTER@); return; }
      send(name, text, resolve, reject);
    });
  };
}))JS";

// A sentence as a JavaScript string literal (JSON's form): quotes, backslashes and control
// characters escaped; everything else as it is.
inline std::string quote_sentence(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// Replaces every @MARK@ of `marks` in `source` with its sentence, quoted.
inline std::string splice(std::string source,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> marks) {
  for (const auto& [mark, sentence] : marks) {
    const std::string quoted = quote_sentence(sentence);
    for (auto at = source.find(mark); at != std::string::npos; at = source.find(mark, at + quoted.size()))
      source.replace(at, mark.size(), quoted);
  }
  return source;
}

// The call function factory with its sentences in place; built once.
inline const std::string& call_function() {
  static const std::string text = splice(std::string(kCallFunctionSource),
                                         {{"@NAME_NOT_TEXT@", bridge_text::kNameNotText},
                                          {"@NOT_ALLOWED_BEFORE@", bridge_text::kNotAllowedBefore},
                                          {"@NOT_ALLOWED_AFTER@", bridge_text::kNotAllowedAfter},
                                          {"@ARGS_BEFORE@", bridge_text::kArgsNotJsonBefore},
                                          {"@ARGS_AFTER@", bridge_text::kArgsNotJsonAfter}});
  return text;
}

}  // namespace lumora::platform::page_script
