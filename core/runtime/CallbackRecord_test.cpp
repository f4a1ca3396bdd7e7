/*
 * Checks that each kind of record passes argument and object in its own order, that a record
 * without a target returns 0, and that copies of function records stand alone. Two plain callbacks
 * leave what they received in globals, and their return values, 11 and 22, show which one ran. The
 * copy test instead follows one counter through copies and moves.
 */
#include "core/runtime/CallbackRecord.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Tessaron::QELDesktopSDK;

namespace {

void* g_lastArg = nullptr;
void* g_lastObject = nullptr;

int Free(void* arg, void* object) {
  g_lastArg = arg;
  g_lastObject = object;
  return 11;
}

int Member(void* object, void* arg) {
  g_lastArg = arg;
  g_lastObject = object;
  return 22;
}

struct Owner {
  int value = 0;
  int Handle(int* arg) { return value += *arg; }
};

TEST(CallbackRecord, KindsCallWithTheirArgumentOrder) {
  int arg = 0, obj = 0;
  CallbackRecord free = CallbackRecord::FromFunction(&Free);
  EXPECT_EQ(free.kind(), CallbackRecord::kFree);
  EXPECT_EQ(free.Invoke(&arg), 11);
  EXPECT_EQ(g_lastArg, &arg);
  EXPECT_EQ(g_lastObject, nullptr);  // built without an object

  CallbackRecord bound = CallbackRecord::FromFunction(&Free, &obj);
  EXPECT_EQ(bound.Invoke(&arg), 11);
  EXPECT_EQ(g_lastObject, &obj);

  CallbackRecord member = CallbackRecord::FromMember(&Member, &obj);
  EXPECT_EQ(member.kind(), CallbackRecord::kMember);
  EXPECT_EQ(member.Invoke(&arg), 22);
  EXPECT_EQ(g_lastObject, &obj);
  EXPECT_EQ(g_lastArg, &arg);

  Owner owner;
  CallbackRecord method = CallbackRecord::Bind<&Owner::Handle>(&owner);
  int five = 5;
  // The method adds to the owner's value, 0 + 5 and then 5 + 5, so the second result shows that
  // both calls reach the same owner.
  EXPECT_EQ(method.Invoke(&five), 5);
  EXPECT_EQ(method.Invoke(&five), 10);
  EXPECT_EQ(method.object(), &owner);

  CallbackRecord fn = MakeFunctionCallback([](void*& a) { return *static_cast<int*>(a) * 2; });
  EXPECT_EQ(fn.kind(), CallbackRecord::kFunction);
  EXPECT_EQ(fn.Invoke(&five), 10);
}

TEST(CallbackRecord, EmptyRecords) {
  CallbackRecord empty;
  EXPECT_FALSE(empty.IsSet());
  EXPECT_EQ(empty.Invoke(nullptr), 0);
  EXPECT_FALSE(CallbackRecord::FromFunction(nullptr).IsSet());
  EXPECT_FALSE(CallbackRecord::FromMember(nullptr, &empty).IsSet());
  // An empty function object is a set record whose call raises.
  CallbackRecord emptyFn = MakeFunctionCallback(CallbackRecord::Function());
  EXPECT_TRUE(emptyFn.IsSet());
  EXPECT_THROW(emptyFn.Invoke(nullptr), std::bad_function_call);
}

TEST(CallbackRecord, FunctionCopiesAreIndependent) {
  int calls = 0;
  // The lambda refers to the local counter, so all copies raise the same number: a result of n
  // means that the n-th call went through, whichever record made it.
  CallbackRecord source = MakeFunctionCallback([&calls](void*&) { return ++calls; });
  CallbackRecord copy;
  copy.Assign(source);
  source.Reset();
  EXPECT_FALSE(source.IsSet());
  EXPECT_EQ(source.kind(), CallbackRecord::kEmpty);
  EXPECT_EQ(copy.Invoke(nullptr), 1);

  CallbackRecord second(copy);
  // Assigning an empty record deletes the function of `copy`; `second` still answers because it
  // has its own.
  copy = CallbackRecord();
  EXPECT_EQ(second.Invoke(nullptr), 2);
  CallbackRecord& same = second;
  second = same;  // self-assignment keeps the function
  EXPECT_EQ(second.Invoke(nullptr), 3);
  second.Assign(second);
  EXPECT_EQ(second.Invoke(nullptr), 4);

  CallbackRecord moved(std::move(second));
  EXPECT_FALSE(second.IsSet());
  EXPECT_EQ(moved.Invoke(nullptr), 5);
  // Starting from a free record shows that the move replaces the kind along with the pointers.
  CallbackRecord target = CallbackRecord::FromFunction(&Free);
  target = std::move(moved);
  EXPECT_EQ(target.kind(), CallbackRecord::kFunction);
  EXPECT_EQ(target.Invoke(nullptr), 6);
}

}  // namespace
