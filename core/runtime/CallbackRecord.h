#pragma once

#include <functional>

namespace Tessaron::QELDesktopSDK {

// A callable record {target, object, kind}: message tables, timers, threads
// and factories all hold their callbacks in this form.
class CallbackRecord {
 public:
  using FreeFn = int (*)(void* arg, void* object);
  using MemberFn = int (*)(void* object, void* arg);
  using Function = std::function<int(void*&)>;

  enum Kind : int { kEmpty = 0, kFree = 1, kMember = 2, kFunction = 3 };

  CallbackRecord() = default;
  CallbackRecord(const CallbackRecord& other) { Assign(other); }
  CallbackRecord(CallbackRecord&& other) noexcept;
  CallbackRecord& operator=(const CallbackRecord& other);
  CallbackRecord& operator=(CallbackRecord&& other) noexcept;
  ~CallbackRecord() { Reset(); }

  static CallbackRecord FromFunction(FreeFn f, void* object = nullptr);
  static CallbackRecord FromMember(MemberFn f, void* object);

  // Binds a method `int C::M(T* arg)` of `obj` as a kind-2 record.
  template <auto Method, typename C>
  static CallbackRecord Bind(C* obj) {
    return FromMember(&MemberThunk<Method, C>, obj);
  }

  void Assign(const CallbackRecord& source);
  void Reset();
  int Invoke(void* arg) const;
  bool IsSet() const { return target_ != nullptr; }
  int kind() const { return kind_; }
  void* object() const { return object_; }

 private:
  template <typename T>
  struct MethodArg;
  template <typename C, typename A>
  struct MethodArg<int (C::*)(A*)> {
    using type = A;
  };
  template <auto Method, typename C>
  static int MemberThunk(void* object, void* arg) {
    using A = typename MethodArg<decltype(Method)>::type;
    return (static_cast<C*>(object)->*Method)(static_cast<A*>(arg));
  }

  friend CallbackRecord MakeFunctionCallback(Function f);

  void* target_ = nullptr;
  void* object_ = nullptr;
  int kind_ = kEmpty;
};

// Kind 3: a heap copy of a function object.
CallbackRecord MakeFunctionCallback(CallbackRecord::Function f);

}  // namespace Tessaron::QELDesktopSDK
