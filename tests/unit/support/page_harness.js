'use strict';
// Runs a script the shell puts into pages, in a real JavaScript engine, inside a fresh context
// that has the little of a page such a script touches: a document whose root element may come
// later, its cookie, click events in capture-then-bubble order, MutationObserver, URL,
// window.open and history. Prints what the script did as one JSON object.
//
//   node page_harness.js <script file> <scenario file>
//
// Scenario: {"page": address, "root": false (no root element yet), "noMutationObserver": true,
//            "cookieThrows": true, "steps": [...]}; a step is one of
//   {"do": "appendRoot"}        the root element arrives (direct child of the document)
//   {"do": "domContentLoaded"}
//   {"do": "click", "href": text or null, "inner": true (on a span inside the link),
//    "text": true (on a text node), "pagePrevents": true (default already prevented)}
//   {"do": "run", "script": text}  another script in the same page
const fs = require('fs');
const vm = require('vm');

const [scriptFile, scenarioFile] = process.argv.slice(2);
const script = fs.readFileSync(scriptFile, 'utf8');
const scenario = JSON.parse(fs.readFileSync(scenarioFile, 'utf8'));

class Element {
  constructor(tag, attrs, parent) {
    this.tagName = tag.toUpperCase();
    this.attrs = attrs || {};
    this.parentElement = parent || null;
    this.classes = [];
    const classes = this.classes;
    // As a DOMTokenList: an empty token or one with white space throws, and nothing is added.
    this.classList = {
      add(...names) {
        const tokens = names.map(String);
        for (const t of tokens) {
          if (t === '') throw new Error('SyntaxError: empty token');
          if (/[\t\n\f\r ]/.test(t)) throw new Error('InvalidCharacterError: ' + t);
        }
        for (const t of tokens) if (!classes.includes(t)) classes.push(t);
      },
    };
  }
  getAttribute(name) {
    return Object.prototype.hasOwnProperty.call(this.attrs, name) ? this.attrs[name] : null;
  }
  // Only the selector forms "tag" and "tag[attr]": anything else is a harness limit, not a page's.
  matches(selector) {
    const m = /^([a-z]+)(?:\[([a-z-]+)\])?$/.exec(selector);
    if (!m) throw new Error('selector not known to the harness: ' + selector);
    return this.tagName === m[1].toUpperCase() &&
        (!m[2] || Object.prototype.hasOwnProperty.call(this.attrs, m[2]));
  }
  closest(selector) {
    for (let e = this; e; e = e.parentElement) if (e.matches(selector)) return e;
    return null;
  }
}

const listeners = [];
const observers = [];
const cookies = [];
const opened = [];
const historyCalls = [];
let root = scenario.root === false ? null : new Element('html');

const document = {
  get documentElement() { return root; },
  get cookie() { return cookies.join('; '); },
  set cookie(value) {
    if (scenario.cookieThrows) throw new Error('SecurityError: the cookie is not for this document');
    cookies.push(String(value));
  },
  addEventListener(type, fn, options) {
    const capture = options === true || (typeof options === 'object' && !!options && !!options.capture);
    listeners.push({ type, fn, capture });
  },
};

class MutationObserver {
  constructor(callback) {
    this.callback = callback;
    this.options = null;
    observers.push(this);
  }
  observe(target, options) {
    if (target !== document) throw new TypeError('the harness watches the document only');
    this.options = Object.assign({}, options);
  }
  disconnect() { this.options = null; }
}

const page = new URL(scenario.page);
const context = {
  document,
  location: { href: page.href, hostname: page.hostname, protocol: page.protocol },
  URL,
  history: {
    back() { historyCalls.push('back'); },
    forward() { historyCalls.push('forward'); },
    go(n) { historyCalls.push('go ' + n); },
  },
  open(url, target) { opened.push([String(url), String(target)]); return null; },
  setTimeout,
};
if (!scenario.noMutationObserver) context.MutationObserver = MutationObserver;
context.window = context;
vm.createContext(context);

function dispatch(event) {
  // The page's own capture listeners on window run before any on the document: "pagePrevents"
  // stands for one of those.
  for (const phase of [true, false]) {
    for (const l of listeners.slice()) {
      if (l.type === event.type && l.capture === phase) l.fn.call(document, event);
    }
  }
}

function watching() {
  return observers.filter((o) => o.options !== null).map((o) => o.options);
}

const report = { error: null, steps: [] };
try {
  vm.runInContext(script, context, { filename: 'page-script.js' });
} catch (e) {
  report.error = String(e && e.message ? e.message : e);
}
report.globals = {
  url: context.__LUMORA_URL__ === undefined ? null : context.__LUMORA_URL__,
  desktop: context.__LUMORA_DESKTOP__ === undefined ? null : context.__LUMORA_DESKTOP__,
  platform: context.__LUMORA_PLATFORM__ === undefined ? null : context.__LUMORA_PLATFORM__,
};
report.classes = root ? root.classes.slice() : null;
report.watching = watching();

for (const step of scenario.steps || []) {
  const out = { do: step.do };
  try {
    if (step.do === 'appendRoot') {
      root = new Element('html');
      for (const o of observers.slice()) {
        if (o.options && o.options.childList) o.callback([{ type: 'childList', target: document }], o);
      }
    } else if (step.do === 'domContentLoaded') {
      dispatch({ type: 'DOMContentLoaded', target: document });
    } else if (step.do === 'click') {
      const link = new Element('a', step.href === null ? {} : { href: step.href });
      let target = step.inner ? new Element('span', {}, link) : link;
      if (step.text) target = { nodeType: 3, parentElement: link };
      const before = opened.length;
      const event = {
        type: 'click',
        target,
        defaultPrevented: !!step.pagePrevents,
        preventDefault() { this.defaultPrevented = true; },
      };
      dispatch(event);
      out.prevented = event.defaultPrevented;
      out.opened = opened.slice(before);
    } else if (step.do === 'run') {
      vm.runInContext(step.script, context, { filename: 'step.js' });
    } else {
      throw new Error('unknown step ' + step.do);
    }
  } catch (e) {
    out.error = String(e && e.message ? e.message : e);
  }
  out.classes = root ? root.classes.slice() : null;
  out.watching = watching();
  report.steps.push(out);
}
report.cookies = cookies;
report.history = historyCalls;
process.stdout.write(JSON.stringify(report) + '\n');
