/*
 * Counts COM references through an owning smart pointer and wraps plain functions in counted
 * handler objects. A ComPtr owns one reference for as long as it holds a pointer. Taking its
 * address gives a small proxy whose target type decides whether the slot is emptied first.
 * Callback reads the parameter list out of I::Invoke, builds an Impl around the function and
 * returns it already owned by a ComPtr.
 */
#pragma once

// The two helpers of the Windows Runtime template library that code using
// WebView2 relies on: ComPtr (a counted reference) and Callback (a handler
// object made from a function).

#include <atomic>
#include <type_traits>
#include <utility>

#include "platform/webview2/webview2.h"

namespace Microsoft::WRL {

template <typename T>
class ComPtr;

namespace Details {
// What &comPtr gives: usable as T** (the slot, released first), as
// ComPtr<T>* and as void**.
template <typename C>
class ComPtrRef {
 public:
  using T = typename C::InterfaceType;
  explicit ComPtrRef(C* p) : p_(p) {}
  operator T**() const { return p_->ReleaseAndGetAddressOf(); }
  // Leaves the held pointer alone, unlike the conversions to T** and void**. ComPtr::As takes this
  // one and does its own release.
  operator C*() const { return p_; }
  operator void**() const { return reinterpret_cast<void**>(p_->ReleaseAndGetAddressOf()); }
  T* operator*() const { return p_->Get(); }

 private:
  C* p_;
};
template <typename C>
void** QelPpvArg(ComPtrRef<C> r) {
  return r;
}
}  // namespace Details

template <typename T>
class ComPtr {
 public:
  using InterfaceType = T;
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // A raw pointer is shared, not taken over: the caller still owes its own Release. Attach takes a
  // reference over without adding one.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(U* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(o.Get()) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  // The parameter is already a copy or a moved value, so after the swap the old pointer is
  // released when o is destroyed, and self-assignment keeps the object alive.
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and gives the slot to an out parameter.
  T** ReleaseAndGetAddressOf() {
    Reset();
    return &p_;
  }
  // Nothing is released here, so a pointer written through the slot drops a held one without its
  // Release. Use it for output only when empty.
  T** GetAddressOf() { return &p_; }
  T* const* GetAddressOf() const { return &p_; }
  Details::ComPtrRef<ComPtr> operator&() { return Details::ComPtrRef<ComPtr>(this); }
  ULONG Reset() {
    // The slot is cleared before Release, so code that runs during the release and looks at this
    // ComPtr finds it empty.
    T* p = std::exchange(p_, nullptr);
    return p ? p->Release() : 0;
  }
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  // QueryInterface for U.
  template <typename U>
  HRESULT As(ComPtr<U>* out) const {
    if (!out) return E_POINTER;
    if (!p_) {
      out->Reset();
      return E_POINTER;
    }
    return p_->QueryInterface(IidOf<U>(), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
  }
  template <typename U>
  HRESULT As(Details::ComPtrRef<ComPtr<U>> out) const {
    return As(static_cast<ComPtr<U>*>(out));
  }

 private:
  T* p_ = nullptr;
};

template <typename T, typename U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.Get() == b.Get();
}
template <typename T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) {
  return a.Get() == nullptr;
}

namespace Details {

template <typename M>
struct InvokeOf;
template <typename C, typename... A>
struct InvokeOf<HRESULT (C::*)(A...)> {
  template <typename I, typename F>
  class Impl final : public I {
   public:
    explicit Impl(F f) : f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return f_(args...); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
      if (!object) return E_POINTER;
      if (riid == IidOf<IUnknown>() || riid == IidOf<I>()) {
        *object = static_cast<I*>(this);
        AddRef();
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
      // The result of the atomic decrement is kept, because the object may be gone by the time the
      // count is returned.
      ULONG left = --refs_;
      if (left == 0) delete this;
      return left;
    }

   private:
    F f_;
    // Starts at zero because the ComPtr made in Callback adds the first reference.
    std::atomic<ULONG> refs_{0};
  };
};

}  // namespace Details

// A handler object implementing I::Invoke by calling f.
template <typename I, typename F>
ComPtr<I> Callback(F f) {
  using Impl = typename Details::InvokeOf<decltype(&I::Invoke)>::template Impl<I, F>;
  return ComPtr<I>(new Impl(std::move(f)));
}
// A handler object calling object->method.
template <typename I, typename O, typename R, typename... A>
ComPtr<I> Callback(O* object, R (O::*method)(A...)) {
  // The object is captured as a plain pointer with no reference, so it must outlive the handler's
  // last call.
  return Callback<I>([object, method](A... args) { return (object->*method)(args...); });
}

}  // namespace Microsoft::WRL
