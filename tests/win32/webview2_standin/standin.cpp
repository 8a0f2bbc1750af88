// A stand-in WebView2Loader.dll for the wine lane: no browser, only the COM surface the shell
// uses, driven line by line by a test over a loopback TCP connection. The port is taken from
// LUMORA_WEBVIEW2_STANDIN; without it the loader reports no runtime, like the real one on a
// machine without Edge WebView2.
//
// The test sends one JSON object per line ({"cmd": ..., "seq": N, ...}); each is run on the
// shell's UI thread, as the runtime raises its events there, and ends with {"ev":"done","seq":N}.
// Everything the shell does to the web view (scripts, navigations, posted messages, resource
// responses, download paths, new windows) comes back as {"ev": ...} lines.
//
// It is as strict as the runtime: redirect hops, unannounced commits and navigations, frames
// nested out of sight, pop-up views it refuses, IsUserInitiated FALSE, a runtime that lacks
// interfaces or fails calls (LUMORA_WEBVIEW2_STANDIN_LACKS / _FAILS), the browser process exiting.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cwctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "not_impl.hpp"

namespace {

// --- text ------------------------------------------------------------------------------------

std::string utf8(const wchar_t* w) {
  // Null and empty both give an empty string, so callers may pass on a pointer the program left
  // null; Report::wstr relies on this.
  if (!w || !*w) return {};
  // With a length of -1 the count includes the terminating zero: L"ab" gives n = 3, the second
  // call fills three bytes, and the resize to n - 1 leaves "ab". Without that cut every string
  // would carry a stray zero byte into the reports.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring wide(const std::string& s) {
  // The conversion call treats a length of 0 as an error, so empty text returns early. Here the
  // length is passed explicitly, so n does not count a terminator and nothing has to be cut off
  // afterwards, unlike in utf8.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A string the caller frees with CoTaskMemFree, as WebView2's getters hand out.
HRESULT co_string(const std::wstring& s, LPWSTR* out) {
  if (!out) return E_POINTER;
  // The size is in bytes and includes the terminator: with the two-byte wchar_t of Windows, L"ab"
  // takes (2 + 1) * 2 = 6 bytes. c_str() ends in that terminator, so one memcpy brings it along.
  size_t bytes = (s.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  memcpy(*out, s.c_str(), bytes);
  return S_OK;
}

// Bytes as a JSON string; bytes that are not printable ASCII travel as \u00XX (latin-1), so the
// test gets every byte back exactly.
std::string quote(std::string_view s, bool bytes = false) {
  // The loop variable is unsigned so that a byte such as 0xE9 compares as 233 and not as a
  // negative number, which would fall below 0x20 and print wrongly in the escape.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (bytes && c >= 0x7f)) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// --- a small JSON reader for the commands ----------------------------------------------------------

struct Json {
  // Tells which of the fields below holds the value; the others keep their defaults. A fresh Json
  // is Null, and Reader::value counts on that.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  // Members stay in the order they were read, and a repeated key is kept twice; get() walks from
  // the front, so the first one wins.
  std::vector<std::pair<std::string, Json>> members;

  // The pointer leads into this object and lasts only as long as its members are left alone. It is
  // null when the key is absent or when this is not an object, since `members` is then empty.
  const Json* get(const char* key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  // An explicit null counts as absent, so a test may send "frame": null to mean the view itself.
  bool has(const char* key) const {
    const Json* v = get(key);
    return v && v->kind != Null;
  }
  // This getter and the two after it give the fallback both for a missing key and for a value of
  // another kind: num("view", 1) yields 1 for {"view": "2"}. Commands therefore run on defaults
  // rather than fail on a badly typed argument.
  std::string str(const char* key, std::string fallback = {}) const {
    const Json* v = get(key);
    return v && v->kind == String ? v->s : fallback;
  }
  double num(const char* key, double fallback = 0) const {
    const Json* v = get(key);
    return v && v->kind == Number ? v->n : fallback;
  }
  bool flag(const char* key, bool fallback = false) const {
    const Json* v = get(key);
    return v && v->kind == Bool ? v->b : fallback;
  }
};

// A recursive-descent parser over one cursor, i_, which moves forward only. Each step returns
// false on bad input and leaves the cursor where it stopped, so a failed Reader is done with. It
// holds a view of the text, which must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}
  // The whole text has to be one value: white space may follow it, but in `{} x` the cursor stops
  // at the x, short of the end, and the read fails.
  bool read(Json& out) {
    bool ok = value(out);
    space();
    return ok && i_ == t_.size();
  }

 private:
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n'))
      ++i_;
  }
  // Moves the cursor only on a full match, so a caller can try one word after another. Near the
  // end substr gives a shorter piece, which simply fails to match.
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Writes one code point in one to four bytes, six bits for each byte after the first. U+20AC
  // takes the third branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, that is E2 82 AC.
  static void put_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Reads exactly four hex digits, highest first, shifting the sum four bits each time: "00e9"
  // becomes 0xE9. The length is checked once up front, so the loop can index without looking
  // again.
  bool hex4(uint32_t& c) {
    if (i_ + 4 > t_.size()) return false;
    c = 0;
    for (int k = 0; k < 4; ++k) {
      char h = t_[i_++];
      c <<= 4;
      if (h >= '0' && h <= '9') c |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') c |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') c |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Expects the cursor on the opening quote and leaves it after the closing one. Text is appended
  // to `out`, so callers pass an empty string; running out of input before the closing quote is a
  // failure.
  bool string(std::string& out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t c1;
          if (!hex4(c1)) return false;
          if (c1 >= 0xD800 && c1 < 0xDC00 && literal("\\u")) {
            uint32_t c2;
            if (!hex4(c2)) return false;
            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
          }
          put_utf8(out, c1);
          break;
        }
        // The quote, the backslash and the slash stand for themselves after a backslash.
        default: out += e;
      }
    }
    return false;
  }
  // Fills a freshly made Json. The branches for null and false lean on its defaults and leave
  // those fields unset, so a reused object would keep an old value.
  bool value(Json& v) {
    space();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '{') {
      v.kind = Json::Object;
      ++i_;
      space();
      // The empty object needs its own way out because the loop below demands a member on every
      // turn. That same demand makes a trailing comma, as in {"a":1,}, an error: after the comma
      // string() finds no quote.
      if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
      for (;;) {
        space();
        std::string key;
        if (!string(key)) return false;
        space();
        if (i_ >= t_.size() || t_[i_++] != ':') return false;
        Json item;
        if (!value(item)) return false;
        v.members.emplace_back(std::move(key), std::move(item));
        space();
        if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
        if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      v.kind = Json::Array;
      ++i_;
      space();
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
      for (;;) {
        Json item;
        if (!value(item)) return false;
        v.items.push_back(std::move(item));
        space();
        if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
        if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') {
      v.kind = Json::String;
      return string(v.s);
    }
    if (literal("true")) { v.kind = Json::Bool; v.b = true; return true; }
    if (literal("false")) { v.kind = Json::Bool; return true; }
    if (literal("null")) return true;
    // What is left can only be a number. The run of characters that may occur in one is taken, and
    // an empty run means the text holds no value here. strtod needs a terminated string, hence the
    // copy of that piece.
    size_t start = i_;
    while (i_ < t_.size() && std::strchr("+-0123456789.eE", t_[i_])) ++i_;
    if (start == i_) return false;
    v.kind = Json::Number;
    v.n = std::strtod(std::string(t_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }
  std::string_view t_;
  size_t i_ = 0;
};

// --- the connection to the test ----------------------------------------------------------------------

SOCKET g_socket = INVALID_SOCKET;
// Held for a whole line, since send() may need several calls for it; without the lock, lines sent
// from two threads could be mixed together.
std::mutex g_send_mutex;
HWND g_queue = nullptr;  // message-only window on the shell's UI thread
// The thread that made the first environment; display_change walks the top-level windows of this
// thread.
DWORD g_ui_thread = 0;
// Both messages carry an owning pointer in lParam: a std::string with one command line for
// kCommand, a std::function for kTask. queue_proc runs the content and deletes it.
constexpr UINT kCommand = WM_APP + 0x57;
constexpr UINT kTask = WM_APP + 0x58;

void send_line(const std::string& line) {
  std::lock_guard lock(g_send_mutex);
  if (g_socket == INVALID_SOCKET) return;
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  // send() may accept only part of the data, so the loop goes on from where it stopped. When the
  // connection breaks, the rest of the line is dropped without notice to the caller; the reading
  // thread sees the break as well and ends the process.
  while (left) {
    int sent = send(g_socket, p, static_cast<int>(left), 0);
    if (sent <= 0) return;
    p += sent;
    left -= static_cast<size_t>(sent);
  }
}

// One report: {"ev":"<name>", ...}.
class Report {
 public:
  // The text stays an open object until send() adds the brace. "ev" is written first, which is why
  // raw() can put a comma before every further member without checking.
  explicit Report(const char* ev) { text_ = "{\"ev\":" + quote(ev); }
  Report& str(const char* key, std::string_view value, bool bytes = false) {
    return raw(key, quote(value, bytes));
  }
  Report& wstr(const char* key, const wchar_t* value) { return str(key, utf8(value)); }
  Report& num(const char* key, long long value) { return raw(key, std::to_string(value)); }
  Report& flag(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
  Report& null(const char* key) { return raw(key, "null"); }
  // The value is inserted as it stands, so it must already be valid JSON; text has to go through
  // str() or wstr(), which quote it.
  Report& raw(const char* key, const std::string& json) {
    text_ += ",";
    text_ += quote(key);
    text_ += ":";
    text_ += json;
    return *this;
  }
  void send() { send_line(text_ + "}"); }

 private:
  std::string text_;
};

// Runs `work` on the UI thread, later: the runtime answers and raises events asynchronously.
void post(std::function<void()> work) {
  // The function moves to the heap because it must outlive this call, and queue_proc deletes it
  // after running it. Tasks and commands share one message queue, so they run in the order they
  // were posted, on the thread that owns g_queue.
  PostMessageW(g_queue, kTask, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

}  // namespace

// Stands outside the unnamed namespaces, so the name has external linkage. The report names the
// method, so a test can see that the program used something that has no behaviour here, beyond the
// E_NOTIMPL the program itself receives.
HRESULT standin_unimplemented(const char* method) {
  Report("not_implemented").str("method", method).send();
  return E_NOTIMPL;
}

namespace {

// --- COM plumbing ----------------------------------------------------------------------------------

template <class T>
class Ref {
 public:
  Ref() = default;
  // Adds a reference, so the pointer's former owner keeps its own. For a new object, whose count
  // already starts at 1, use adopt() instead: this constructor would make it 2 and the object
  // would never be freed.
  Ref(T* p) : p_(p) {  // takes a reference of its own
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  // Takes the new reference before the old one is released, when `copy` goes out of scope.
  // Assigning a Ref to itself therefore leaves the count as it was and cannot free the object on
  // the way.
  Ref& operator=(const Ref& o) {
    Ref copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  // Takes over a reference that already exists without adding one; make() uses it for the count of
  // 1 that a new object begins with.
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The runtime's version, as the test sets it before the program starts: interfaces it lacks
// (LUMORA_WEBVIEW2_STANDIN_LACKS, names separated by commas) and methods that fail
// (LUMORA_WEBVIEW2_STANDIN_FAILS).
std::string environment_text(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  // The call returns 0 for a variable that is unset or empty, and the size it would need when the
  // buffer is too small. Both end up as an empty list, so a list of 1024 characters or more counts
  // as none at all.
  return n == 0 || n >= 1024 ? std::string() : utf8(value);
}

// The commas put around both the list and the name make only whole entries match: the entry
// ICoreWebView2_22 is not taken for ICoreWebView2_2. Spaces are not trimmed, so in "A, B" the name
// B is not found.
bool listed(const wchar_t* variable, std::string_view name) {
  std::string list = "," + environment_text(variable) + ",";
  return list.find("," + std::string(name) + ",") != std::string::npos;
}

// Only the interfaces in this table can be withheld; an id outside it is reported as present,
// whatever the variable names. A new optional interface has to be added here before a test can
// take it away.
bool runtime_lacks(REFIID riid) {
  static const std::pair<const IID*, const char*> known[] = {
      {&IID_ICoreWebView2_22, "ICoreWebView2_22"}, {&IID_ICoreWebView2_18, "ICoreWebView2_18"},
      {&IID_ICoreWebView2_4, "ICoreWebView2_4"}, {&IID_ICoreWebView2Frame2, "ICoreWebView2Frame2"}};
  for (const auto& [iid, name] : known)
    if (IsEqualIID(riid, *iid)) return listed(L"LUMORA_WEBVIEW2_STANDIN_LACKS", name);
  return false;
}

// Works only for methods that ask it themselves before doing their work; to make another method
// able to fail, add the same check there.
bool runtime_fails(const char* method) { return listed(L"LUMORA_WEBVIEW2_STANDIN_FAILS", method); }

// IUnknown over one generated interface chain: every interface of the chain is this object.
template <class Stub>
class Unknown : public Stub {
 public:
  // Release() deletes through this class, so the destructor must be virtual for the derived
  // object's members to be destroyed too.
  virtual ~Unknown() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // An interface the test has withheld is refused just like an unknown one, which sends the
    // program down its fallback path. On refusal *out is cleared, as COM asks.
    if (Stub::has_iid(riid) && !runtime_lacks(riid)) {
      *out = static_cast<Stub*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // A new object starts with one reference, owned by whoever created it: Ref::adopt takes it over,
  // or it is handed straight to the caller through an out parameter.
  std::atomic<ULONG> refs_{1};
};

// Makes a fresh object, owned by the Ref returned.
template <class T, class... A>
Ref<T> make(A&&... a) {
  return Ref<T>::adopt(new T(std::forward<A>(a)...));
}

// One event's handlers, in the order added.
template <class H>
class Event {
 public:
  HRESULT add(H* handler, EventRegistrationToken* token) {
    if (!handler) return E_INVALIDARG;
    // Ids start at 1 and are not used again within this event, so a token that was never filled in
    // (0) or one already removed cannot hit another handler.
    int64_t id = ++next_;
    list_.emplace_back(id, Ref<H>(handler));
    if (token) token->value = id;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (it->first == token.value) {
        list_.erase(it);
        break;
      }
    // An unknown token is not an error, so removing a handler twice does no harm to the rest of
    // the list.
    return S_OK;
  }
  template <class S, class A>
  void fire(S* sender, A* args) {
    // The copy holds a reference to each handler, so one that is removed during the round, even by
    // an earlier handler, stays alive and is still called. A handler added during the round waits
    // for the next event. The results of Invoke are ignored.
    auto copy = list_;  // a handler may remove itself
    for (auto& [id, h] : copy) h->Invoke(sender, args);
  }
  size_t size() const { return list_.size(); }

 private:
  int64_t next_ = 0;
  std::vector<std::pair<int64_t, Ref<H>>> list_;
};

// A deferral: the event's outcome is read once it completes, not when the handlers return.
class Deferral : public Unknown<NotImpl_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!done_) return E_FAIL;  // completed twice
    // The exchange empties done_ first, which is how a second Complete is recognised. The outcome
    // is then read in a later turn of the message loop, not inside this call, so the program may
    // still be in the middle of its own function when it completes. A deferral that is released
    // without Complete brings no outcome report.
    post(std::exchange(done_, nullptr));
    return S_OK;
  }

 private:
  std::function<void()> done_;
};

// The event's outcome, taken when the handlers return or, with a deferral, when it completes.
struct Deferrable {
  // Set once the program has taken a deferral; handlers_returned then leaves the outcome to
  // Complete. The new_window command also reports it.
  bool deferred = false;
  // Reads the outcome and reports it. It must be set before the event is fired, because defer()
  // copies it into the Deferral at that moment.
  std::function<void()> finish;
  HRESULT defer(ICoreWebView2Deferral** out) {
    if (!out) return E_POINTER;
    // One deferral per event: a second would run `finish` twice and report two outcomes.
    if (deferred) return E_FAIL;
    deferred = true;
    *out = new Deferral(finish);
    return S_OK;
  }
  void handlers_returned() {
    if (deferred || !finish) return;
    // Moved into a local before the call, because the function itself clears `finish`; run in
    // place, it would destroy the captures it is still using.
    auto now = std::move(finish);
    finish = nullptr;
    now();
  }
};

class View;
class Frame;
std::map<int, View*> g_views;  // never released: a view lives as long as the test process
// Keyed by the number the test chooses in frame_created, one set of numbers for all views. An
// entry stays after the frame is destroyed, so later commands can tell a destroyed frame from one
// that never was.
std::map<int, Frame*> g_frames;
// Counted up before use, so the first view is 1, the number commands fall back to when they name
// none, and 0 is free to mean no view.
int g_next_view = 0;
// One counter for all views and frames, so no two navigations share an id and a handler can match
// ContentLoading to its NavigationStarting by the id alone.
uint64_t g_next_navigation = 0;

// --- settings ----------------------------------------------------------------------------------------

class Settings : public Unknown<NotImpl_ICoreWebView2Settings> {
 public:
  explicit Settings(int view) : view_(view) {}
// Makes a field, its getter and its setter for one setting. The setter reports each call, even one
// that leaves the value unchanged, so a test can check what the program asked for; the getter is
// silent.
#define STANDIN_SETTING(Name, initial)                                         \
  BOOL Name##_ = initial;                                                     \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* v) override {                    \
    if (!v) return E_POINTER;                                                 \
    *v = Name##_;                                                             \
    return S_OK;                                                              \
  }                                                                           \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {                     \
    Name##_ = v;                                                              \
    Report("setting").num("view", view_).str("name", #Name).flag("value", v).send(); \
    return S_OK;                                                              \
  }
  // Each setting begins TRUE, so one the program never touches reads back as on. The values are
  // kept and reported only: the web_message command, for one, delivers its message whatever
  // IsWebMessageEnabled says.
  STANDIN_SETTING(IsScriptEnabled, TRUE)
  STANDIN_SETTING(IsWebMessageEnabled, TRUE)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled, TRUE)
  STANDIN_SETTING(IsStatusBarEnabled, TRUE)
  STANDIN_SETTING(AreDevToolsEnabled, TRUE)
  STANDIN_SETTING(AreDefaultContextMenusEnabled, TRUE)
  STANDIN_SETTING(AreHostObjectsAllowed, TRUE)
  STANDIN_SETTING(IsZoomControlEnabled, TRUE)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled, TRUE)
#undef STANDIN_SETTING

 private:
  int view_;
};

// --- event arguments ---------------------------------------------------------------------------------

class NavigationStartingArgs : public Unknown<NotImpl_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, uint64_t id, bool user, bool redirected)
      : uri_(std::move(uri)), id_(id), user_(user), redirected_(redirected) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  // The comma form used by these short getters and setters does the assignment first and then
  // returns S_OK.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = user_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override { return *v = redirected_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return *v = cancel, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancel = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return *v = id_, S_OK; }
  // Starts FALSE, meaning go on. run_navigation_of reads it as soon as the handlers have returned,
  // and this event offers no deferral, so a handler has to decide before it returns.
  BOOL cancel = FALSE;

 private:
  std::wstring uri_;
  uint64_t id_;
  BOOL user_, redirected_;
};

// Carries the id of the navigation that commits. After an announced navigation it equals the id of
// its NavigationStarting; the frame_commit command uses a fresh one, which no NavigationStarting
// has shown.
class ContentLoadingArgs : public Unknown<NotImpl_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(uint64_t id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* v) override { return *v = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override { return *v = id_, S_OK; }

 private:
  uint64_t id_;
};

// Both texts come from the command as they are. The source is not taken from the view's or the
// frame's current address, so a test can present a message from any origin, including one that
// does not fit the document shown.
class WebMessageArgs : public Unknown<NotImpl_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  WebMessageArgs(std::wstring source, std::wstring json)
      : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return co_string(source_, v); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override { return co_string(json_, v); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    if (v) *v = nullptr;
    return E_INVALIDARG;  // the bridge posts objects, never strings
  }

 private:
  std::wstring source_, json_;
};

class WindowFeatures : public Unknown<NotImpl_ICoreWebView2WindowFeatures> {
 public:
  explicit WindowFeatures(const Json& c) {
    // A position counts only when both of its parts are given, and the same holds for a size. With
    // "left" alone HasPosition is FALSE, though get_Left still returns the number sent.
    has_position_ = c.has("left") && c.has("top");
    has_size_ = c.has("width") && c.has("height");
    left_ = static_cast<UINT32>(c.num("left"));
    top_ = static_cast<UINT32>(c.num("top"));
    width_ = static_cast<UINT32>(c.num("width"));
    height_ = static_cast<UINT32>(c.num("height"));
  }
  HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* v) override { return *v = has_position_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* v) override { return *v = has_size_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Left(UINT32* v) override { return *v = left_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Top(UINT32* v) override { return *v = top_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Width(UINT32* v) override { return *v = width_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Height(UINT32* v) override { return *v = height_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ShouldDisplayMenuBar(BOOL* v) override { return *v = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ShouldDisplayStatus(BOOL* v) override { return *v = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ShouldDisplayToolbar(BOOL* v) override { return *v = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ShouldDisplayScrollBars(BOOL* v) override { return *v = TRUE, S_OK; }

 private:
  BOOL has_position_ = FALSE, has_size_ = FALSE;
  UINT32 left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

class NewWindowArgs : public Unknown<NotImpl_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(int opener, std::wstring uri, const Json& c)
      : opener(opener), uri_(std::move(uri)), features_(make<WindowFeatures>(c)),
        user_(c.flag("user", true)), fails_(c.flag("fail_new_window")) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return co_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* v) override;
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** v) override {
    *v = new_window.get();
    // A returned interface carries a reference for the caller, so it is added here; the value may
    // be null as long as no view has been handed over.
    if (*v) (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return handled = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return *v = handled, S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = user_, S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** v) override { return outcome.defer(v); }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** v) override {
    *v = features_.get();
    (*v)->AddRef();
    return S_OK;
  }
  // The opener's number rather than a pointer: put_NewWindow looks it up again, since with a
  // deferral the opener may have died or closed in between.
  int opener;
  // Set only by a put_NewWindow that was accepted; after a refusal it keeps its earlier value. The
  // outcome is decided from this field and `handled`.
  Ref<ICoreWebView2> new_window;
  BOOL handled = FALSE;
  Deferrable outcome;

 private:
  std::wstring uri_;
  Ref<WindowFeatures> features_;
  BOOL user_;
  // Set by "fail_new_window" in the command: every put_NewWindow on this request is then refused,
  // which lets a test see how the program copes.
  bool fails_;
};

class DownloadOperation : public Unknown<NotImpl_ICoreWebView2DownloadOperation> {
 public:
  explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return co_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* v) override {
    return co_string(L"application/octet-stream", v);
  }
  HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* v) override { return co_string(L"", v); }
  // -1 stands for a size the server did not give. Nothing is transferred here, so the bytes
  // received stay at 0 as well.
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* v) override { return *v = -1, S_OK; }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* v) override { return *v = 0, S_OK; }

 private:
  std::wstring uri_;
};

class DownloadArgs : public Unknown<NotImpl_ICoreWebView2DownloadStartingEventArgs> {
 public:
  DownloadArgs(std::wstring uri, std::wstring path)
      : operation_(make<DownloadOperation>(uri)), result_path(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** v) override {
    *v = operation_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return *v = cancel, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancel = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override { return co_string(result_path, v); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR v) override {
    // A null path is refused and the one proposed by the command stays in place; any other text
    // replaces it, and the download_result report shows whichever is there in the end.
    if (!v) return E_INVALIDARG;
    result_path = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return *v = handled, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return handled = v, S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** v) override { return outcome.defer(v); }
  BOOL cancel = FALSE, handled = FALSE;
  Deferrable outcome;

 private:
  Ref<DownloadOperation> operation_;

 public:
  // Starts as the path the command proposes, in the place of the runtime's own suggestion. No file
  // is written to it.
  std::wstring result_path;
};

class ProcessFailedArgs : public Unknown<NotImpl_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override {
    *v = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_);
    return S_OK;
  }

 private:
  int kind_;
};

class LaunchingExternalArgs
    : public Unknown<NotImpl_ICoreWebView2LaunchingExternalUriSchemeEventArgs> {
 public:
  LaunchingExternalArgs(std::wstring uri, bool user) : uri_(std::move(uri)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return co_string(uri_, v); }
  HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* v) override { return co_string(L"", v); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override { return *v = user_, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return *v = cancel, S_OK; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancel = v, S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** v) override { return outcome.defer(v); }
  // Starts FALSE, which lets the launch go ahead; the external_scheme command reports the value
  // when the handlers have returned.
  BOOL cancel = FALSE;
  Deferrable outcome;

 private:
  std::wstring uri_;
  BOOL user_;
};

// --- web resources -----------------------------------------------------------------------------------

class Request : public Unknown<NotImpl_ICoreWebView2WebResourceRequest> {
 public:
  Request(std::wstring uri, std::wstring method) : uri_(std::move(uri)), method_(std::move(method)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return co_string(uri_, v); }
  // A null text is stored as empty, because building a wstring from a null pointer is undefined;
  // put_Method and Response::put_ReasonPhrase do the same.
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR v) override { return uri_ = v ? v : L"", S_OK; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* v) override { return co_string(method_, v); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR v) override { return method_ = v ? v : L"", S_OK; }
  // Requests here have no body, whatever their method, so the stream is null and the call still
  // succeeds.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override { return *v = nullptr, S_OK; }

 private:
  std::wstring uri_, method_;
};

class Response : public Unknown<NotImpl_ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : content(content), status(status), reason(std::move(reason)), headers(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** v) override {
    *v = content.get();
    if (*v) (*v)->AddRef();
    return S_OK;
  }
  // The temporary Ref takes its reference to the new stream before the old one is released, so
  // setting the same stream again does not free it.
  HRESULT STDMETHODCALLTYPE put_Content(IStream* v) override { return content = Ref<IStream>(v), S_OK; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* v) override { return *v = status, S_OK; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int v) override { return status = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* v) override { return co_string(reason, v); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR v) override { return reason = v ? v : L"", S_OK; }
  // The fields are public because the resource_request outcome reads them straight from the
  // object. The stream is shared with the program, not copied, so the body is whatever it holds
  // when the outcome is taken.
  Ref<IStream> content;
  int status;
  std::wstring reason, headers;
};

class ResourceArgs : public Unknown<NotImpl_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceArgs(std::wstring uri, std::wstring method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(make<Request>(std::move(uri), std::move(method))), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** v) override {
    *v = request_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** v) override {
    *v = response.get();
    if (*v) (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* v) override {
    response = Ref<ICoreWebView2WebResourceResponse>(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** v) override { return outcome.defer(v); }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) override {
    return *v = context_, S_OK;
  }
  // Null until a handler sets it. A null response at the end means the program let the request
  // pass, and the report then says "passed_on".
  Ref<ICoreWebView2WebResourceResponse> response;
  Deferrable outcome;

 private:
  Ref<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// WebView2's filter wildcards: '*' any run of characters, '?' one; compared without regard to
// ASCII case.
bool wildcard_match(const wchar_t* pattern, const wchar_t* text) {
  // The pattern must cover the whole text, so when it ends the text must end too. For a*c against
  // aXc: the a matches, the star first tries c against Xc, fails, takes in the X, and then c
  // matches c.
  if (!*pattern) return !*text;
  if (*pattern == L'*') {
    // The star tries every rest of the text, beginning with all of it and ending with the empty
    // one, so a star at the end of a pattern also matches nothing at all.
    for (;; ++text) {
      if (wildcard_match(pattern + 1, text)) return true;
      if (!*text) return false;
    }
  }
  if (!*text) return false;
  if (*pattern != L'?' && towlower(*pattern) != towlower(*text)) return false;
  return wildcard_match(pattern + 1, text + 1);
}

// The address as the runtime reports it: Chromium canonicalises the host before any filter sees
// it (percent escapes decoded, ASCII letters lower-cased).
std::string canonical_host(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  size_t host = at != std::string::npos && at >= start ? at + 1 : start;
  size_t colon = url.find(':', host);
  size_t host_end = colon != std::string::npos && colon < end ? colon : end;
  std::string name;
  for (size_t i = host; i < host_end; ++i) {
    char c = url[i];
    // Decodes an escape only when both digits lie inside the host; otherwise the percent sign is
    // kept. The lower-casing comes after the decoding, so %41 gives a and not A.
    if (c == '%' && i + 2 < host_end &&
        std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      c = static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return url.substr(0, host) + name + url.substr(host_end);
}

std::string stream_bytes(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER zero{};
  // The program may have left the stream's position at its end after writing, so reading starts
  // from the beginning; otherwise the body could look empty.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buf[4096];
  for (;;) {
    ULONG got = 0;
    HRESULT hr = stream->Read(buf, sizeof buf, &got);
    // A short read is not taken as the end: the loop stops only on a failure or when no bytes
    // arrive.
    if (FAILED(hr) || got == 0) break;
    out.append(buf, got);
    // Bounds what one report can carry: reading stops after the first chunk that takes the body
    // past 1 MiB, so a longer body arrives cut off.
    if (out.size() > (1u << 20)) break;
  }
  return out;
}

// --- frames -------------------------------------------------------------------------------------------

class Frame : public Unknown<NotImpl_ICoreWebView2Frame2> {
 public:
  Frame(int id, int view, std::wstring name) : id(id), view(view), name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* v) override { return co_string(name_, v); }
  HRESULT STDMETHODCALLTYPE add_NameChanged(ICoreWebView2FrameNameChangedEventHandler* h,
                                            EventRegistrationToken* t) override {
    return name_changed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken t) override {
    return name_changed.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* h,
                                          EventRegistrationToken* t) override {
    return destroyed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken t) override {
    return destroyed.remove(t);
  }
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* v) override { return *v = gone, S_OK; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2FrameNavigationStartingEventHandler* h, EventRegistrationToken* t) override {
    return navigation_starting.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return navigation_starting.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2FrameContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return content_loading.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken t) override {
    return content_loading.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
      ICoreWebView2FrameNavigationCompletedEventHandler* h, EventRegistrationToken* t) override {
    return navigation_completed.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
    return navigation_completed.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2FrameDOMContentLoadedEventHandler* h,
                                                 EventRegistrationToken* t) override {
    return dom_content_loaded.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken t) override {
    return dom_content_loaded.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2FrameWebMessageReceivedEventHandler* h, EventRegistrationToken* t) override {
    return web_message.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return web_message.remove(t);
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // A destroyed frame refuses the message and sends no "post" report, so a report always means
    // the frame was still there.
    if (gone) return E_FAIL;
    Report("post").num("view", view).num("frame", id).wstr("json", json).send();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    Report("post_string").num("view", view).num("frame", id).wstr("text", text).send();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    Report("execute_script").num("view", view).num("frame", id).wstr("script", script).send();
    // The Ref keeps the program's handler alive until the posted task has run. The script itself
    // is only reported, not executed, so the result is the fixed JSON text null.
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> held(h);
    if (h) post([held] { held->Invoke(S_OK, L"null"); });
    return S_OK;
  }

  int id, view;
  bool gone = false;
  // Below the first level: the runtime raises no event of it to a host without the
  // nested-frame interface (ICoreWebView2Frame7, newer than the SDK the shell builds with).
  bool nested = false;
  // The address last committed. run_navigation_of compares against it to tell a move within the
  // document from a new load, so each command that changes the document must keep it up to date.
  std::wstring source = L"about:blank";
  Event<ICoreWebView2FrameNameChangedEventHandler> name_changed;
  Event<ICoreWebView2FrameDestroyedEventHandler> destroyed;
  Event<ICoreWebView2FrameNavigationStartingEventHandler> navigation_starting;
  Event<ICoreWebView2FrameContentLoadingEventHandler> content_loading;
  Event<ICoreWebView2FrameNavigationCompletedEventHandler> navigation_completed;
  Event<ICoreWebView2FrameDOMContentLoadedEventHandler> dom_content_loaded;
  Event<ICoreWebView2FrameWebMessageReceivedEventHandler> web_message;

 private:
  std::wstring name_;
};

class FrameCreatedArgs : public Unknown<NotImpl_ICoreWebView2FrameCreatedEventArgs> {
 public:
  explicit FrameCreatedArgs(Frame* frame) : frame_(frame) {}
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** v) override {
    *v = frame_.get();
    (*v)->AddRef();
    return S_OK;
  }

 private:
  Ref<Frame> frame_;
};

// --- the web view ----------------------------------------------------------------------------------------

class Controller;

// What a dead view (its browser process gone) answers every call with.
constexpr HRESULT kDead = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Calls from the program are recorded in the public fields and reported, while the commands in
// run() change those same fields and fire the event lists. All of it happens on the UI thread
// without locks, so another thread has to go through post().
class View : public Unknown<NotImpl_ICoreWebView2_22> {
 public:
  View(int id, int environment) : id(id), environment(environment), settings_(make<Settings>(id)) {}
  // Reports the call before refusing it, so a test can tell that the program went on using a view
  // after its browser process had exited.
  HRESULT dead_call(const char* method) {
    Report("dead_view_call").num("view", id).str("method", method).send();
    return kDead;
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override {
    *v = settings_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return co_string(source, v); }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* v) override { return co_string(title, v); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!uri) return E_INVALIDARG;
    if (dead) return dead_call("Navigate");
    // Marked at once, not when the posted navigation runs: put_NewWindow must refuse this view
    // even when it is handed over before the next turn of the message loop.
    navigated = true;
    Report("navigate_called").num("view", id).wstr("uri", uri).send();
    std::wstring target = uri;
    int self = id;
    // Posted, so the program gets S_OK before its NavigationStarting handlers are called. The task
    // carries the number and not `this`, and navigate() looks the view up again.
    post([self, target] { navigate(self, target); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    Report("navigate_to_string").num("view", id).wstr("html", html).send();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (dead) return dead_call("Reload");
    Report("reload_called").num("view", id).wstr("uri", source.c_str()).send();
    int self = id;
    // Copied now, so the reload goes to the address shown at the time of the call even if it
    // changes before the task runs. It then takes the same path as any navigation, with its own
    // NavigationStarting.
    std::wstring target = source;
    post([self, target] { navigate(self, target); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    if (dead) return dead_call("AddScriptToExecuteOnDocumentCreated");
    scripts.emplace_back(script ? script : L"");
    Report("script_added").num("view", id).wstr("script", script).send();
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> held(h);
    // The id is the number of scripts so far, so the first script gets "1". Scripts are not
    // removed from the list, which keeps the ids distinct within a view.
    std::wstring script_id = std::to_wstring(scripts.size());
    ++scripts_pending;
    int self = id;
    post([held, script_id, self] {
      // The count goes down before the handler is called, so a program that hands the view to a
      // pop-up request from inside this very callback finds its script in place and is not
      // refused.
      if (auto it = g_views.find(self); it != g_views.end()) --it->second->scripts_pending;
      if (held) held->Invoke(S_OK, script_id.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    Report("execute_script").num("view", id).null("frame").wstr("script", script).send();
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> held(h);
    if (h) post([held] { held->Invoke(S_OK, L"null"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (dead) return dead_call("PostWebMessageAsJson");
    Report("post").num("view", id).null("frame").wstr("json", json).send();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    Report("post_string").num("view", id).null("frame").wstr("text", text).send();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (!uri) return E_INVALIDARG;
    if (dead) return dead_call("AddWebResourceRequestedFilter");
    filters.emplace_back(uri, context);
    // A null "kinds" tells the test that the program used the older call; the newer one below
    // reports a number.
    Report("filter_added").num("view", id).wstr("uri", uri).num("context", context).null("kinds").send();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
    if (!uri) return E_INVALIDARG;
    if (dead) return dead_call("AddWebResourceRequestedFilterWithRequestSourceKinds");
    // Checked before anything is recorded: a failing call leaves no filter and no report, so
    // requests match only what the program registers by another way.
    if (runtime_fails("AddWebResourceRequestedFilterWithRequestSourceKinds")) return E_FAIL;
    filters.emplace_back(uri, context);
    Report("filter_added").num("view", id).wstr("uri", uri).num("context", context)
        .num("kinds", kinds).send();
    return S_OK;
  }

// Joins one event's add_ and remove_ methods to its handler list. The list must be a public member
// of the matching Event type, because run() and run_navigation_of fire it from outside the class.
#define STANDIN_EVENT(Name, Handler, member)                                              \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* h, EventRegistrationToken* t) override { \
    return member.add(h, t);                                                             \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override {           \
    return member.remove(t);                                                             \
  }
  STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting)
  STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading)
  STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window)
  STANDIN_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler, title_changed)
  STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed)
  STANDIN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler, close_requested)
  STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message)
  STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, web_resource)
  STANDIN_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frame_created)
  STANDIN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting)
  STANDIN_EVENT(LaunchingExternalUriScheme, ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                launching_external)
#undef STANDIN_EVENT

  static void navigate(int view_id, const std::wstring& uri) {
    auto it = g_views.find(view_id);
    // Navigations the program asks for count as started by the user and have no redirects. That
    // also keeps its own data: addresses from being held back, since unannounced() blocks those
    // only without a user action.
    if (it != g_views.end()) it->second->run_navigation(uri, true, {});
  }
  // A navigation as the runtime runs it (see run_navigation below).
  void run_navigation(const std::wstring& uri, bool user, const std::vector<std::wstring>& redirects);

  int id;
  int environment;
  bool dead = false;       // its browser process exited
  bool navigated = false;  // a navigation ran or was asked for: no longer a fresh view
  // Scripts added whose completion has not run yet; put_NewWindow refuses the view while this is
  // not 0.
  int scripts_pending = 0;
  // A plain pointer, set by the Controller's constructor. The Controller holds a counted reference
  // to the view, so a counted one back would tie the two together; the environment adds a separate
  // reference that keeps the controller alive.
  Controller* controller = nullptr;
  std::wstring source = L"about:blank";
  std::wstring title;
  std::vector<std::wstring> scripts;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Event<ICoreWebView2ContentLoadingEventHandler> content_loading;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Event<ICoreWebView2DocumentTitleChangedEventHandler> title_changed;
  Event<ICoreWebView2ProcessFailedEventHandler> process_failed;
  Event<ICoreWebView2WindowCloseRequestedEventHandler> close_requested;
  Event<ICoreWebView2WebMessageReceivedEventHandler> web_message;
  Event<ICoreWebView2WebResourceRequestedEventHandler> web_resource;
  Event<ICoreWebView2FrameCreatedEventHandler> frame_created;
  Event<ICoreWebView2DownloadStartingEventHandler> download_starting;
  Event<ICoreWebView2LaunchingExternalUriSchemeEventHandler> launching_external;

 private:
  Ref<Settings> settings_;
};

// --- navigations --------------------------------------------------------------------------------------

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

std::wstring before_fragment(const std::wstring& uri) { return uri.substr(0, uri.find(L'#')); }

// What the runtime raises no NavigationStarting for: a javascript: address (it runs in the
// document), a move within the document (a fragment; pushState is a command of its own), and a
// page sending its top document to data: (Chromium blocks it). "" when it raises one.
const char* unannounced(const std::wstring& source, const std::wstring& uri, bool user, bool top) {
  // Takes the scheme with its colon, lower-cased, so JavaScript:x is recognised too. Without a
  // colon find() gives npos, adding 1 wraps to 0, and the scheme is empty.
  std::wstring scheme = lower(uri.substr(0, uri.find(L':') + 1));
  if (scheme == L"javascript:") return "javascript";
  if (uri.find(L'#') != std::wstring::npos && before_fragment(uri) == before_fragment(source))
    return "same_document";
  // Applies to the top document only; a frame may go to a data: address and is announced like any
  // other.
  if (top && !user && scheme == L"data:") return "data_blocked";
  return "";
}

// A navigation of the top document (frame 0) or a first-level frame, as the runtime runs it:
// NavigationStarting for the address and again for each redirect hop, under the same
// NavigationId with IsRedirected TRUE; a cancelled hop ends it; otherwise the last hop commits
// (the source, then ContentLoading with that id).
template <class Target, class Sender>
void run_navigation_of(Target* t, Sender* sender, int view, int frame, const std::wstring& uri,
                       bool user, const std::vector<std::wstring>& redirects) {
  auto report = [&](const char* ev) {
    Report r(ev);
    r.num("view", view);
    // Frame 0 is the top document; its reports leave "frame" out, so a test tells the two apart by
    // whether the member is there.
    if (frame) r.num("frame", frame);
    return r;
  };
  if (const char* reason = unannounced(t->source, uri, user, frame == 0); *reason) {
    // Only a move within the document changes the address. A javascript: address and a blocked
    // data: address leave it alone, and any redirects in the command are ignored in all three
    // cases.
    if (std::string_view(reason) == "same_document") t->source = uri;
    report("navigation_unannounced").wstr("uri", uri.c_str()).str("reason", reason).send();
    return;
  }
  // One id for the whole chain. With address A and redirects [B], handlers see A with IsRedirected
  // FALSE, then B with TRUE, both under this id, and B becomes the source.
  uint64_t id = ++g_next_navigation;
  std::vector<std::wstring> hops{uri};
  hops.insert(hops.end(), redirects.begin(), redirects.end());
  for (size_t i = 0; i < hops.size(); ++i) {
    auto args = make<NavigationStartingArgs>(hops[i], id, user, i > 0);
    t->navigation_starting.fire(sender, args.get());
    // Reported after the handlers have run, since only then is their verdict known. A cancel stops
    // here: later hops are not announced, the source keeps its old value and no ContentLoading
    // follows.
    Report r = report("navigation");
    r.wstr("uri", hops[i].c_str()).flag("cancel", args->cancel);
    if (i > 0) r.flag("redirected", true);
    r.send();
    if (args->cancel) return;
  }
  // Set before ContentLoading fires, so a handler that asks the view for its source gets the
  // address that has just committed.
  t->source = hops.back();
  auto loading = make<ContentLoadingArgs>(id);
  t->content_loading.fire(sender, loading.get());
}

void View::run_navigation(const std::wstring& uri, bool user,
                          const std::vector<std::wstring>& redirects) {
  // The browser process may have exited between the program's call and this posted task, so the
  // view is checked again here.
  if (dead) return;
  navigated = true;
  run_navigation_of(this, static_cast<ICoreWebView2*>(this), id, 0, uri, user, redirects);
}

class Controller : public Unknown<NotImpl_ICoreWebView2Controller2> {
 public:
  Controller(HWND parent, View* view) : parent(parent), view_(view) { view->controller = this; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    // After Close the view is no longer handed out, though the controller object and the view it
    // refers to both live on.
    if (closed) return E_FAIL;
    *v = view_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override { return *v = visible, S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override { return visible = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override { return *v = bounds, S_OK; }
  // The rectangle is only stored. The window command reports it beside the real client area, so a
  // test can check that the program resized the view along with its window.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT v) override { return bounds = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override { return *v = parent, S_OK; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override { return parent = v, S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing twice is allowed and reported once. The parent window is left alone; it belongs to
    // the program.
    if (!closed) Report("controller_closed").num("view", view_->id).send();
    closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
    // Only the alpha value is reported, which is enough to tell a transparent background (0) from
    // an opaque one (255).
    Report("background").num("view", view_->id).num("a", c.A).send();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* c) override {
    *c = COREWEBVIEW2_COLOR{255, 255, 255, 255};
    return S_OK;
  }

  HWND parent;
  BOOL visible = TRUE;
  RECT bounds{};
  bool closed = false;

 private:
  Ref<View> view_;
};

// The parent windows' own procedures, for watching them: a window shown or hidden is reported
// as it happens, not only as a later query finds it.
std::map<HWND, std::pair<WNDPROC, int>> g_watched;

LRESULT CALLBACK watch_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto it = g_watched.find(hwnd);
  if (it == g_watched.end()) return DefWindowProcW(hwnd, msg, wp, lp);
  // Both values are copied out of the map here, because the entry may be erased two lines further
  // down while the original procedure still has to be called. Erasing at WM_NCDESTROY, the last
  // message a window gets, keeps a later window with the same handle from finding an old entry.
  auto [proc, view] = it->second;
  if (msg == WM_SHOWWINDOW) Report("shown").num("view", view).flag("value", wp != 0).send();
  if (msg == WM_NCDESTROY) g_watched.erase(hwnd);
  return CallWindowProcW(proc, hwnd, msg, wp, lp);
}

void watch(HWND parent, int view) {
  // A window already watched must not be subclassed again: the procedure stored as the original
  // would be watch_proc itself, and each message would call it without end.
  if (auto it = g_watched.find(parent); it != g_watched.end()) {
    it->second.second = view;  // a new view in the same window
    return;
  }
  auto old = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(watch_proc)));
  // A null result means the procedure was not replaced, so nothing is recorded.
  if (old) g_watched[parent] = {old, view};
}

int g_next_environment = 0;
// Set by browser_exited with "restart_fails" and used up by the next attempt to make an
// environment, which then reports a failure to its handler; the attempt after that succeeds.
bool g_next_environment_fails = false;

class Environment : public Unknown<NotImpl_ICoreWebView2Environment> {
 public:
  Environment() : id(++g_next_environment) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    // Bad arguments, and a dead environment below, are refused through the return value and the
    // handler is not called. Once S_OK is returned the handler will be called from a later
    // message.
    if (!h) return E_INVALIDARG;
    if (!IsWindow(parent)) return E_INVALIDARG;
    if (dead) {
      Report("dead_environment_call").num("environment", id).send();
      return kDead;
    }
    int view_id = ++g_next_view;
    auto view = make<View>(view_id, id);
    // The constructor stores itself in view->controller, so the view must exist first. The
    // controller keeps a reference to the view from then on.
    auto controller = make<Controller>(parent, view.get());
    view->AddRef();  // the registry's own reference
    controller->AddRef();  // the view's: the test asks about its window after the program let go
    g_views[view_id] = view.get();
    watch(parent, view_id);
    // Sent before the completion is posted, so the test learns the view's number ahead of anything
    // the program does with the view.
    Report("controller_created").num("view", view_id).num("environment", id)
        .num("parent", static_cast<long long>(reinterpret_cast<intptr_t>(parent))).send();
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> held(h);
    post([held, controller] { held->Invoke(S_OK, controller.get()); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    return co_string(L"0.0.0.0 stand-in", v);
  }
  int id;
  bool dead = false;  // its browser process exited
};
std::map<int, Environment*> g_environments;  // never released, as the views


// --- what the test asks for ------------------------------------------------------------------------

View* view_of(const Json& c) {
  auto it = g_views.find(static_cast<int>(c.num("view", 1)));
  return it == g_views.end() ? nullptr : it->second;
}

// Tells by address whether an interface is one of the views made here. Null and foreign objects
// both give 0, which is no view's number.
int view_id_of(ICoreWebView2* v) {
  for (auto& [id, view] : g_views)
    if (static_cast<ICoreWebView2*>(view) == v) return id;
  return 0;
}

// The runtime takes a pop-up's view only from the opener's environment, fresh (never navigated)
// and with its document script in place, and only while the opener is still there.
HRESULT STDMETHODCALLTYPE NewWindowArgs::put_NewWindow(ICoreWebView2* v) {
  // Each refusal names its reason in a report, so a test can tell the rules apart even where the
  // HRESULT is the same. The checks run in order and the first that fails is the one reported.
  auto refuse = [&](const char* why, HRESULT hr) {
    Report("new_window_refused").num("view", opener).str("reason", why).send();
    return hr;
  };
  if (fails_) return refuse("asked to fail", E_FAIL);
  auto from = g_views.find(opener);
  if (from == g_views.end() || from->second->dead ||
      (from->second->controller && from->second->controller->closed))
    return refuse("the opener has gone", kDead);
  int given = view_id_of(v);
  // A null view passes this check: it is not foreign, it takes back an earlier choice, and the
  // checks on the view's state are skipped for it.
  if (v && !given) return refuse("not a view of the runtime", E_INVALIDARG);
  if (given) {
    View* view = g_views[given];
    if (view->environment != from->second->environment)
      return refuse("a view of another environment", E_INVALIDARG);
    if (view->navigated) return refuse("a view that has navigated", E_INVALIDARG);
    if (view->scripts_pending) return refuse("its document script is not in place", E_INVALIDARG);
  }
  new_window = Ref<ICoreWebView2>(v);
  return S_OK;
}

// Window handles travel as plain numbers, so a test in another process can use them in its own
// window calls.
long long handle_number(HWND h) { return static_cast<long long>(reinterpret_cast<intptr_t>(h)); }

// The order is left, top, right, bottom, so width and height have to be worked out by the test.
std::string rect_json(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + "]";
}

BOOL CALLBACK send_display_change(HWND hwnd, LPARAM lp) {
  // Sent, not posted: each window has dealt with the change before the next one gets it and before
  // the command reports done. wParam is the colour depth in bits, and lp packs the screen's width
  // and height.
  SendMessageW(hwnd, WM_DISPLAYCHANGE, 32, lp);
  return TRUE;
}

// Returns an error sentence, or "" when the command ran.
std::string run(const Json& c) {
  const std::string cmd = c.str("cmd");
  // Null when the view does not exist. Commands that need no view, such as views, go on all the
  // same; the others have to check it first.
  View* v = view_of(c);
  auto needs_view = [&] { return v ? std::string() : "no view " + std::to_string(int(c.num("view", 1))); };

  // Redirect hops after the first address, as "redirects": [...].
  auto redirects = [&] {
    std::vector<std::wstring> hops;
    if (const Json* list = c.get("redirects"))
      for (const auto& hop : list->items) hops.push_back(wide(hop.s));
    return hops;
  };
  const bool user = c.flag("user", true);  // a click or key, unless the test says a script

  if (cmd == "navigate") {
    if (!v) return needs_view();
    if (v->dead) return "the view is dead: its browser process exited";
    // Run directly and not posted, so the handlers have been called and the reports sent before
    // this command's "done".
    v->run_navigation(wide(c.str("uri")), user, redirects());
  } else if (cmd == "push_state") {
    // history.pushState: the address changes, no navigation event is raised.
    if (!v) return needs_view();
    v->source = wide(c.str("uri"));
  } else if (cmd == "web_message") {
    if (!v) return needs_view();
    auto args = make<WebMessageArgs>(wide(c.str("source")), wide(c.str("json")));
    if (c.has("frame")) {
      auto it = g_frames.find(static_cast<int>(c.num("frame")));
      // A frame stays in the map after it is destroyed, so this text means the number was never
      // used.
      if (it == g_frames.end()) return "no frame";
      if (it->second->gone) return "the frame was destroyed: the runtime sends nothing from it";
      if (it->second->nested)  // no frame object of the host's: the view's event carries it
        v->web_message.fire(static_cast<ICoreWebView2*>(v), args.get());
      else
        it->second->web_message.fire(static_cast<ICoreWebView2Frame*>(it->second), args.get());
    } else {
      v->web_message.fire(static_cast<ICoreWebView2*>(v), args.get());
    }
  } else if (cmd == "frame_created") {
    if (!v) return needs_view();
    int id = static_cast<int>(c.num("frame"));
    auto frame = make<Frame>(id, v->id, wide(c.str("name")));
    // The map's own reference; without it the frame would be deleted when `frame` goes out of
    // scope unless a handler had kept it. It is not released, so events can still be fired on the
    // frame later.
    frame->AddRef();
    g_frames[id] = frame.get();
    // A frame inside a frame ("parent"): only the nested-frame interface would report it.
    frame->nested = c.has("parent");
    if (frame->nested) return {};
    auto args = make<FrameCreatedArgs>(frame.get());
    v->frame_created.fire(static_cast<ICoreWebView2*>(v), args.get());
  } else if (cmd == "frame_navigate") {
    auto it = g_frames.find(static_cast<int>(c.num("frame")));
    if (it == g_frames.end()) return "no frame";
    Frame* f = it->second;
    std::wstring uri = wide(c.str("uri"));
    if (f->nested) {
      // The address is kept so that the frame's state stays right, but no handler is called; the
      // report tells only the test.
      f->source = uri;  // unseen by the host
      Report("navigation_unannounced").num("view", f->view).num("frame", f->id)
          .str("uri", c.str("uri")).str("reason", "nested_frame").send();
      return {};
    }
    run_navigation_of(f, static_cast<ICoreWebView2Frame*>(f), f->view, f->id, uri, user,
                      redirects());
  } else if (cmd == "frame_commit") {
    // A document the frame commits with no NavigationStarting: about:blank first, or a script
    // swapping it to about:blank or srcdoc.
    auto it = g_frames.find(static_cast<int>(c.num("frame")));
    if (it == g_frames.end()) return "no frame";
    Frame* f = it->second;
    f->source = wide(c.str("uri", "about:blank"));
    if (f->nested) return {};
    // A fresh id that no NavigationStarting has announced. A program that ties its trust in a
    // frame to announced navigations can notice such a commit only here.
    auto loading = make<ContentLoadingArgs>(++g_next_navigation);
    f->content_loading.fire(static_cast<ICoreWebView2Frame*>(f), loading.get());
  } else if (cmd == "frame_destroyed") {
    auto it = g_frames.find(static_cast<int>(c.num("frame")));
    if (it == g_frames.end()) return "no frame";
    // Set before the event, so a handler that calls IsDestroyed gets TRUE, and one that posts JSON
    // to the frame is already refused.
    it->second->gone = true;
    it->second->destroyed.fire(static_cast<ICoreWebView2Frame*>(it->second),
                               static_cast<IUnknown*>(nullptr));
  } else if (cmd == "new_window") {
    if (!v) return needs_view();
    std::wstring uri = wide(c.str("uri"));
    auto args = make<NewWindowArgs>(v->id, uri, c);
    NewWindowArgs* raw = args.get();
    int from = v->id;
    // Captures a counted reference, so the arguments outlive this command when the program defers.
    // It has to be in place before the event is fired, because GetDeferral copies it.
    args->outcome.finish = [args, raw, uri, from] {
      int opened = view_id_of(raw->new_window.get());
      Report r("new_window_result");
      // Read when the outcome is taken, so with a deferral this shows what the program decided up
      // to Complete, not what it had set when its handler returned.
      r.num("view", from).wstr("uri", uri.c_str()).flag("handled", raw->handled)
          .flag("deferred", raw->outcome.deferred);
      if (opened) r.num("new_window", opened); else r.null("new_window");
      r.send();
      // With a view handed over (Handled or not), the runtime loads the address there. Neither
      // set: it would open a browser window of its own.
      if (opened) View::navigate(opened, uri);
      else if (!raw->handled) Report("runtime_window").num("view", from).wstr("uri", uri.c_str()).send();
      raw->outcome.finish = nullptr;  // breaks the cycle through `args`
    };
    v->new_window.fire(static_cast<ICoreWebView2*>(v), raw);
    // Without a deferral the outcome is taken here, before "done" is sent; with one it is left for
    // a later turn, after Complete.
    raw->outcome.handlers_returned();
    // The opener's window closes while the request is deferred: after what the program has
    // already posted itself, before the deferral completes.
    if (c.flag("close_opener") && raw->outcome.deferred && v->controller)
      PostMessageW(v->controller->parent, WM_CLOSE, 0, 0);
  } else if (cmd == "download") {
    if (!v) return needs_view();
    auto args = make<DownloadArgs>(wide(c.str("uri")), wide(c.str("result_path")));
    DownloadArgs* raw = args.get();
    int from = v->id;
    std::string uri = c.str("uri");
    args->outcome.finish = [args, raw, from, uri] {
      Report("download_result").num("view", from).str("uri", uri)
          .wstr("result_path", raw->result_path.c_str()).flag("cancel", raw->cancel)
          .flag("handled", raw->handled).send();
      raw->outcome.finish = nullptr;
    };
    v->download_starting.fire(static_cast<ICoreWebView2*>(v), raw);
    // The same course as for new windows: the result is read now, or after Complete when the
    // program deferred, for instance to ask the user for a path.
    raw->outcome.handlers_returned();
  } else if (cmd == "resource_request") {
    if (!v) return needs_view();
    // Matched and reported in the canonical form, so a test can check that a host written as
    // %41pp.example still meets a filter written for app.example.
    std::string url = canonical_host(c.str("uri"));
    std::wstring uri = wide(url);
    auto context = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(
        c.num("context", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT));
    // One matching filter is enough: its context must be ALL or the request's own, and its pattern
    // must cover the whole address.
    bool filtered = false;
    for (const auto& [pattern, ctx] : v->filters)
      if ((ctx == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || ctx == context) &&
          wildcard_match(pattern.c_str(), uri.c_str()))
        filtered = true;
    if (!filtered) {
      // No filter names it: the runtime fetches it from the network, unseen by the shell.
      Report("resource_result").num("view", v->id).str("uri", url).flag("filtered", false)
          .flag("passed_on", true).send();
    } else {
      auto args = make<ResourceArgs>(uri, wide(c.str("method", "GET")), context);
      ResourceArgs* raw = args.get();
      int from = v->id;
      args->outcome.finish = [args, raw, from, url] {
        Report r("resource_result");
        r.num("view", from).str("uri", url).flag("filtered", true).flag("passed_on", !raw->response);
        if (raw->response) {
          auto* response = dynamic_cast<Response*>(raw->response.get());
          if (response) {
            r.num("status", response->status).wstr("reason", response->reason.c_str())
                .wstr("headers", response->headers.c_str())
                .str("body", stream_bytes(response->content.get()), true);
          } else {
            r.flag("foreign_response", true);
          }
        }
        r.send();
        raw->outcome.finish = nullptr;
      };
      v->web_resource.fire(static_cast<ICoreWebView2*>(v), raw);
      raw->outcome.handlers_returned();
    }
  } else if (cmd == "process_failed") {
    if (!v) return needs_view();
    int kind = static_cast<int>(c.num("kind", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
    // This kind concerns all views of an environment at once, so it is refused for a single view;
    // browser_exited does it in full.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
      return "the browser process ends every view of its environment: browser_exited";
    auto args = make<ProcessFailedArgs>(kind);
    v->process_failed.fire(static_cast<ICoreWebView2*>(v), args.get());
  } else if (cmd == "browser_exited") {
    // The browser process behind the view's environment exits: every view of it is dead and
    // raises ProcessFailed. With "restart_fails", the next environment cannot be made.
    if (!v) return needs_view();
    auto env = g_environments.find(v->environment);
    if (env == g_environments.end()) return "no environment";
    // Marked before any handler runs, so a program that tries to make a new view in the old
    // environment from its ProcessFailed handler is refused with kDead.
    env->second->dead = true;
    g_next_environment_fails = c.flag("restart_fails");
    // Collected first, because a handler may cause new views to be added to g_views while the
    // events are being raised. Views that are already dead are left out and do not hear of the
    // exit twice.
    std::vector<View*> dying;
    for (auto& [id, view] : g_views)
      if (view->environment == env->first && !view->dead) dying.push_back(view);
    // All are marked dead before the first event: a handler that touches another view of the same
    // environment must find it dead already, whichever view is told first.
    for (View* view : dying) view->dead = true;
    auto args = make<ProcessFailedArgs>(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    for (View* view : dying) view->process_failed.fire(static_cast<ICoreWebView2*>(view), args.get());
  } else if (cmd == "external_scheme") {
    if (!v) return needs_view();
    auto args = make<LaunchingExternalArgs>(wide(c.str("uri")), user);
    if (!v->launching_external.size())  // nobody listens: the runtime asks the user itself
      Report("runtime_prompt").num("view", v->id).str("uri", c.str("uri")).send();
    v->launching_external.fire(static_cast<ICoreWebView2*>(v), args.get());
    Report("external_scheme_result").num("view", v->id).str("uri", c.str("uri"))
        .flag("cancel", args->cancel).send();
  } else if (cmd == "title") {
    if (!v) return needs_view();
    // Stored before the event, because the event carries no title and a handler has to fetch it
    // from the view.
    v->title = wide(c.str("title"));
    v->title_changed.fire(static_cast<ICoreWebView2*>(v), static_cast<IUnknown*>(nullptr));
  } else if (cmd == "close_request") {
    if (!v) return needs_view();
    v->close_requested.fire(static_cast<ICoreWebView2*>(v), static_cast<IUnknown*>(nullptr));
  } else if (cmd == "window") {
    // The view's parent window as the system sees it.
    if (!v || !v->controller) return needs_view();
    // The handle may belong to a window that is already gone. The report then holds only "exists":
    // false, and the further members are there only for a live window.
    HWND h = v->controller->parent;
    Report r("window");
    r.num("view", v->id).flag("exists", IsWindow(h));
    if (IsWindow(h)) {
      RECT outer{}, client{};
      GetWindowRect(h, &outer);
      GetClientRect(h, &client);
      wchar_t title[512] = L"";
      GetWindowTextW(h, title, 512);
      MONITORINFO mi{sizeof mi};
      // Falls back to the nearest monitor, so a window that lies outside every screen still gets a
      // rectangle to compare with.
      GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi);
      // WS_CAPTION is made of two bits, one of which also stands for a plain border, so the test
      // below compares against the full mask; a borderless or merely bordered window reports no
      // caption.
      LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
      r.num("hwnd", handle_number(h)).raw("rect", rect_json(outer)).raw("client", rect_json(client))
          .raw("monitor", rect_json(mi.rcMonitor)).flag("visible", IsWindowVisible(h))
          .flag("maximized", IsZoomed(h)).flag("minimized", IsIconic(h))
          .flag("caption", (style & WS_CAPTION) == WS_CAPTION).wstr("title", title)
          .raw("bounds", rect_json(v->controller->bounds)).flag("view_visible", v->controller->visible);
    }
    r.send();
  } else if (cmd == "move_window") {
    // The user moving and sizing the window.
    if (!v || !v->controller) return needs_view();
    // The size is that of the whole window, frame included. Values left out count as 0, so a
    // command must give all four.
    SetWindowPos(v->controller->parent, nullptr, static_cast<int>(c.num("x")),
                 static_cast<int>(c.num("y")), static_cast<int>(c.num("width")),
                 static_cast<int>(c.num("height")), SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (cmd == "display_change") {
    // What the system sends every top-level window when a monitor comes, goes or changes; with
    // a view and a rectangle, that view's window is first moved there in the same turn of the
    // UI thread, so nothing the program posts in between can put it back first.
    if (c.has("width")) {
      if (!v || !v->controller) return needs_view();
      SetWindowPos(v->controller->parent, nullptr, static_cast<int>(c.num("x")),
                   static_cast<int>(c.num("y")), static_cast<int>(c.num("width")),
                   static_cast<int>(c.num("height")), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The size of the primary screen as it is now, also when the window moved above lies on
    // another monitor.
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    EnumThreadWindows(g_ui_thread, send_display_change, MAKELPARAM(w, h));
  } else if (cmd == "views") {
    std::string list = "[";
    for (auto& [id, view] : g_views) {
      // The list holds one character, the opening bracket, until the first entry is written, so
      // the comma comes only between entries. Dead and closed views are listed too, because the
      // registry drops none.
      if (list.size() > 1) list += ",";
      list += "{\"view\":" + std::to_string(id) + ",\"environment\":" +
              std::to_string(view->environment) + ",\"dead\":" + (view->dead ? "true" : "false") +
              ",\"source\":" + quote(utf8(view->source.c_str())) +
              ",\"closed\":" + (view->controller && view->controller->closed ? "true" : "false") +
              ",\"scripts\":" + std::to_string(view->scripts.size()) + "}";
    }
    Report("views").raw("views", list + "]").send();
  } else {
    return "unknown command " + cmd;
  }
  return {};
}

void run_line(const std::string& line) {
  Json c;
  if (!Reader(line).read(c) || c.kind != Json::Object) {
    // No "done" follows an unreadable line, since its number is not known; the line itself is sent
    // back so that the test can show it.
    Report("error").str("message", "unreadable command").str("line", line).send();
    return;
  }
  // A command that fails still ends with "done" after its error, so a test that waits for its
  // number is released either way. Work that was posted, such as a deferred outcome, may report
  // after this "done".
  std::string error = run(c);
  if (!error.empty()) Report("error").str("message", error).num("seq", static_cast<long long>(c.num("seq"))).send();
  Report("done").num("seq", static_cast<long long>(c.num("seq"))).send();
}

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kTask) {
    // The lParam is the pointer made in post(); this is its only owner now, and it is freed after
    // the call. The captures, among them references to COM objects, are released on the UI thread
    // that way.
    auto* work = reinterpret_cast<std::function<void()>*>(lp);
    (*work)();
    delete work;
    return 0;
  }
  if (msg == kCommand) {
    auto* line = reinterpret_cast<std::string*>(lp);
    run_line(*line);
    delete line;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Runs on a thread of its own and touches no view: it only cuts the stream into lines and posts
// them, so commands run one after another on the UI thread.
void read_commands() {
  std::string pending;
  char buf[4096];
  for (;;) {
    int got = recv(g_socket, buf, sizeof buf, 0);
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    // One read may bring part of a line or several lines. After a\nb the line a is posted, and b
    // stays in `pending` until its newline arrives.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto* line = new std::string(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      // The window takes ownership of the line only when the message was posted; otherwise it is
      // still owned here and has to be deleted.
      if (!PostMessageW(g_queue, kCommand, 0, reinterpret_cast<LPARAM>(line))) delete line;
    }
  }
  // The test has gone: so does the program it drove, rather than wait for commands forever.
  TerminateProcess(GetCurrentProcess(), 99);
}

// The loopback port of the test, from the environment; 0 when none is given.
int test_port() {
  wchar_t value[32];
  DWORD n = GetEnvironmentVariableW(L"LUMORA_WEBVIEW2_STANDIN", value, 32);
  // 0 means unset or empty, and 32 or more means the text did not fit. Both count as no port, as
  // does text that _wtoi cannot read as a number, since it gives 0.
  if (n == 0 || n >= 32) return 0;
  return _wtoi(value);
}

bool connect_to_test(int port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return false;
  }
  // Reports are short lines a test waits for one by one, so they are sent at once and not held
  // back to be joined with later ones.
  BOOL nodelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  // Set last, once the connection stands: this variable also tells whether the one-time setup has
  // been done, so after a failed attempt the next call tries again.
  g_socket = s;
  return true;
}

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = nullptr;
  if (!test_port()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return co_string(L"0.0.0.0 stand-in", version);
}

HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  int port = test_port();
  if (!port) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Done once in the life of the process. Later environments, such as one made after
  // browser_exited, share the connection, the queue window and the reading thread.
  if (g_socket == INVALID_SOCKET) {
    if (!connect_to_test(port)) return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = queue_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LumoraWebView2StandIn";
    RegisterClassExW(&wc);
    // A window's messages are handled by the thread that creates it, so the thread making the
    // first environment becomes the UI thread for all commands and callbacks, and it must run a
    // message loop for anything to happen.
    g_queue = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
    g_ui_thread = GetCurrentThreadId();
    // Started last, because it posts to g_queue as soon as a command arrives.
    std::thread(read_commands).detach();
  }
  Report("environment")
      .wstr("browser_folder", browser_folder)
      .wstr("user_data_folder", user_data_folder)
      .flag("options", options != nullptr)
      .send();
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> held(handler);
  // Reads the flag and clears it in one step, so only this attempt fails. The call itself still
  // succeeds and the failure reaches the program through its handler, in a later message.
  if (std::exchange(g_next_environment_fails, false)) {
    post([held] { held->Invoke(E_FAIL, nullptr); });
    return S_OK;
  }
  auto env = make<Environment>();
  env->AddRef();  // the registry's own reference
  g_environments[env->id] = env.get();
  // Posted like every completion here, so the handler does not run inside this call; the captured
  // references keep both the handler and the environment alive until then.
  post([held, env] { held->Invoke(S_OK, env.get()); });
  return S_OK;
}

HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The same path with nothing chosen, so the "environment" report shows empty folders and
  // "options": false.
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

}  // extern "C"
