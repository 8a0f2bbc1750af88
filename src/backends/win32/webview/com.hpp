// COM completion and event handlers for WebView2 without WRL (mingw has none): one small class
// per handler interface, holding a std::function and implementing IUnknown + Invoke.
#pragma once

#include "backends/win32/webview/win.hpp"
#include <objidl.h>

#include <atomic>
#include <functional>
#include <utility>

#include "WebView2.h"

namespace lumora::platform::win32 {

// An owning COM pointer.
template <class T>
class Com {
 public:
  Com() = default;
  // Makes `x = nullptr` work: an empty Com is built and swapped in, and the old pointer is
  // released.
  Com(std::nullptr_t) {}
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  // Takes over the reference without touching the count, and leaves the source empty.
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // `o` is taken by value, so one operator serves copy and move. After the swap it holds the old
  // pointer and releases it on return, which also makes self-assignment harmless.
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    *this = nullptr;
    // The callee writes a pointer whose reference it has already counted, so this object adopts it
    // without an AddRef.
    return &p_;
  }
  // Takes a reference of its own to `p`.
  static Com ref(T* p) {
    Com c;
    c.p_ = p;
    // For borrowed pointers, such as event arguments: the caller's reference stays the caller's,
    // and this one is released by the Com.
    if (p) p->AddRef();
    return c;
  }
  template <class U>
  Com<U> as(REFIID iid) const {
    Com<U> out;
    // QueryInterface counts the reference it returns. An unsupported interface, or an empty Com,
    // gives an empty result, so callers can probe what the runtime offers by testing it.
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Handler<I, A, B>: an I whose Invoke(A, B) calls the function given.
template <class Interface, const IID* Iid, class A, class B>
class Handler final : public Interface {
 public:
  using Fn = std::function<HRESULT(A, B)>;
  // The new object already carries one reference, which the caller must adopt. Com::ref would add
  // a second and leak it.
  static Interface* make(Fn fn) { return new Handler(std::move(fn)); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Answers for IUnknown and its own interface, nothing else.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *Iid)) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out is a new reference, which its receiver has to release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because refs_ no longer exists after `delete this`.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // A and B must match the interface's own Invoke exactly, or this overrides nothing and does not
  // compile. An empty function counts as success.
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_ ? fn_(a, b) : S_OK; }

 private:
  // Private, so handlers are made on the heap through make, as `delete this` requires.
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  // Starts at 1 for the maker. Subscribing raises it to 2, the temporary Com's end brings it back
  // to 1, and the event source's release to 0 deletes the handler.
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

// Hands a freshly made handler to a WebView2 method that takes its own reference.
template <class H, class Fn>
Com<typename std::remove_pointer_t<decltype(H::make(std::declval<Fn>()))>> handler(Fn fn) {
  // make returns an Interface pointer, so this is a Com of the interface, not of the Handler
  // class.
  Com<std::remove_pointer_t<decltype(H::make(std::declval<Fn>()))>> c;
  *c.put() = H::make(std::move(fn));
  // As a temporary it lives until the end of the full expression, so `handler<H>(fn).get()` is
  // valid for the whole call it is passed to.
  return c;
}

#define LUMORA_WV2_HANDLER(Name, A, B) \
  using Name = Handler<I##Name, &IID_I##Name, A, B>

// Completed handlers get the operation's HRESULT first; the pointer beside it is usable only when
// that succeeded.
LUMORA_WV2_HANDLER(CoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                   ICoreWebView2Environment*);
LUMORA_WV2_HANDLER(CoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                   ICoreWebView2Controller*);
LUMORA_WV2_HANDLER(CoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebMessageReceivedEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2FrameWebMessageReceivedEventHandler, ICoreWebView2Frame*,
                   ICoreWebView2WebMessageReceivedEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2FrameCreatedEventHandler, ICoreWebView2*,
                   ICoreWebView2FrameCreatedEventArgs*);
// This event has no argument type of its own, so the second parameter is a plain IUnknown.
LUMORA_WV2_HANDLER(CoreWebView2FrameDestroyedEventHandler, ICoreWebView2Frame*, IUnknown*);
LUMORA_WV2_HANDLER(CoreWebView2FrameContentLoadingEventHandler, ICoreWebView2Frame*,
                   ICoreWebView2ContentLoadingEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                   ICoreWebView2ContentLoadingEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                   ICoreWebView2NavigationStartingEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2FrameNavigationStartingEventHandler, ICoreWebView2Frame*,
                   ICoreWebView2NavigationStartingEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2NewWindowRequestedEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2DownloadStartingEventHandler, ICoreWebView2*,
                   ICoreWebView2DownloadStartingEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebResourceRequestedEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2DocumentTitleChangedEventHandler, ICoreWebView2*, IUnknown*);
LUMORA_WV2_HANDLER(CoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                   ICoreWebView2ProcessFailedEventArgs*);
LUMORA_WV2_HANDLER(CoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*);
// The string belongs to the caller and lasts for the Invoke call; copy it to keep it.
LUMORA_WV2_HANDLER(CoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                   LPCWSTR);
LUMORA_WV2_HANDLER(CoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR);
LUMORA_WV2_HANDLER(CoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2*,
                   ICoreWebView2LaunchingExternalUriSchemeEventArgs*);

#undef LUMORA_WV2_HANDLER

}  // namespace lumora::platform::win32
