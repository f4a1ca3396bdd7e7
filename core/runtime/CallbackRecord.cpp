/*
 * Runs callbacks of three kinds through one Invoke call, which picks the cast and the argument
 * order from the stored kind. Free and member records only borrow their target and object
 * pointers, while a function record owns a heap object that Reset deletes and Assign clones. An
 * object bound to a record must outlive the record's last Invoke.
 */
#include "core/runtime/CallbackRecord.h"

#include <utility>

namespace Tessaron::QELDesktopSDK {

CallbackRecord::CallbackRecord(CallbackRecord&& other) noexcept
    : target_(std::exchange(other.target_, nullptr)),
      object_(std::exchange(other.object_, nullptr)),
      kind_(std::exchange(other.kind_, kEmpty)) {}

CallbackRecord& CallbackRecord::operator=(const CallbackRecord& other) {
  if (this != &other) Assign(other);
  return *this;
}

CallbackRecord& CallbackRecord::operator=(CallbackRecord&& other) noexcept {
  if (this != &other) {
    // Frees a function held so far; the exchanges then empty `other`, so the two records never own
    // the same heap function.
    Reset();
    target_ = std::exchange(other.target_, nullptr);
    object_ = std::exchange(other.object_, nullptr);
    kind_ = std::exchange(other.kind_, kEmpty);
  }
  return *this;
}

CallbackRecord CallbackRecord::FromFunction(FreeFn f, void* object) {
  CallbackRecord r;
  r.target_ = reinterpret_cast<void*>(f);
  r.object_ = object;
  // A null function gives the empty kind, although `object` stays stored; IsSet looks at the
  // target alone.
  r.kind_ = f ? kFree : kEmpty;
  return r;
}

CallbackRecord CallbackRecord::FromMember(MemberFn f, void* object) {
  CallbackRecord r;
  r.target_ = reinterpret_cast<void*>(f);
  r.object_ = object;
  r.kind_ = f ? kMember : kEmpty;
  return r;
}

CallbackRecord MakeFunctionCallback(CallbackRecord::Function f) {
  CallbackRecord r;
  r.target_ = new CallbackRecord::Function(std::move(f));
  r.kind_ = CallbackRecord::kFunction;
  return r;
}

void CallbackRecord::Assign(const CallbackRecord& source) {
  // Without this check Reset would delete the function before it could be copied from the same
  // record.
  if (this == &source) return;
  Reset();
  if (source.kind_ == kFunction && source.target_) {
    target_ = new Function(*static_cast<const Function*>(source.target_));
  } else {
    target_ = source.target_;
  }
  object_ = source.object_;
  kind_ = source.kind_;
}

void CallbackRecord::Reset() {
  if (kind_ == kFunction) delete static_cast<Function*>(target_);
  target_ = nullptr;
  object_ = nullptr;
  kind_ = kEmpty;
}

int CallbackRecord::Invoke(void* arg) const {
  if (!target_) return 0;
  switch (kind_) {
    case kMember:
      return reinterpret_cast<MemberFn>(target_)(object_, arg);
    case kFunction: {
      // An empty function object throws std::bad_function_call; callers test IsSet first.
      return (*static_cast<Function*>(target_))(arg);
    }
    default:
      return reinterpret_cast<FreeFn>(target_)(arg, object_);
  }
}

}  // namespace Tessaron::QELDesktopSDK
