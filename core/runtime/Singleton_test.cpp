/*
 * Checks the singleton registry from first creation through look-up to teardown. Services derived
 * from Singleton are requested through GetSingleton with a mode, a name and an order number, and
 * they log their shutdown and deletion into g_events while g_constructed counts constructions. The
 * fixture empties the registry around each test, because registry and counters are global. Later
 * tests cover services made again during teardown, a factory that fails, constructors that ask for
 * other services, and threads racing for the first creation.
 */
#include "core/runtime/Singleton.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport_Common.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/host/Exports.h"
#include "core/runtime/Logger.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

// Not locked: only Shutdown and the destructor write here, and these tests trigger both from the
// test thread. Constructors also run on worker threads, so their counter is atomic.
std::vector<std::string> g_events;
std::atomic<int> g_constructed{0};

// Tag is not used in the body; it makes A to D distinct types, so each gets its own GetSingleton
// instantiation.
template <int Tag>
class Service : public Singleton {
 public:
  Service() { ++g_constructed; }
  ~Service() override {
    // Every service but the logger can still log while it goes.
    g_events.push_back("delete " + GetName() + (Logger::GetInstance(kGetOnly) ? " (logger up)" : " (no logger)"));
  }
  void Shutdown() override { g_events.push_back("shutdown " + GetName()); }
};

using A = Service<1>;
using B = Service<2>;
using C = Service<3>;
using D = Service<4>;

class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the two resets, since destroying leftovers itself appends to g_events.
    SingletonManager::Instance(kDestroy);
    g_events.clear();
    g_constructed = 0;
  }
  void TearDown() override { SingletonManager::Instance(kDestroy); }
};

TEST_F(SingletonTest, DestroyAllByDescendingOrderThenName) {
  // Created first so that each destructor can find it: every deletion below must report "logger
  // up", even that of the service with order 2.
  ASSERT_NE(Logger::GetInstance(kGetOrCreate), nullptr);
  GetSingleton<A>(kGetOrCreate, "MCPServerManager", 40);
  GetSingleton<B>(kGetOrCreate, "QelSDKUIMessageHandler", 100);
  GetSingleton<C>(kGetOrCreate, "DependencyContainer", 40);
  GetSingleton<D>(kGetOrCreate, "Early", 2);
  SingletonManager::Instance(kDestroy);
  // Orders run 100, 40, 40, 2. The tie at 40 is settled by name, so DependencyContainer goes
  // before MCPServerManager although it was created later, and each service is deleted before the
  // next one shuts down.
  EXPECT_EQ(g_events, (std::vector<std::string>{
                          "shutdown QelSDKUIMessageHandler", "delete QelSDKUIMessageHandler (logger up)",
                          "shutdown DependencyContainer", "delete DependencyContainer (logger up)",
                          "shutdown MCPServerManager", "delete MCPServerManager (logger up)", "shutdown Early",
                          "delete Early (logger up)"}));
  EXPECT_EQ(SingletonManager::Instance(kGetOnly), nullptr);
  EXPECT_EQ(Logger::GetInstance(kGetOnly), nullptr);
}

TEST_F(SingletonTest, LookUpCreatesNothing) {
  EXPECT_EQ(GetSingleton<A>(kGetOnly, "A", 5), nullptr);
  // Destroying a service that was never made must not create it, nor the registry checked on the
  // next line.
  EXPECT_EQ(GetSingleton<A>(kDestroy, "A", 5), nullptr);
  EXPECT_EQ(SingletonManager::Instance(kGetOnly), nullptr);
  EXPECT_EQ(g_constructed, 0);
  A* a = GetSingleton<A>(kGetOrCreate, "A", 5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetSingleton<A>(kGetOnly, "A", 5), a);
  EXPECT_EQ(GetSingleton<A>(kGetOrCreate, "A", 5), a);
  EXPECT_EQ(a->GetName(), "A");
  EXPECT_EQ(a->GetPriority(), 5);
  EXPECT_EQ(g_constructed, 1);
}

TEST_F(SingletonTest, DestroyOneThenRecreate) {
  A* a = GetSingleton<A>(kGetOrCreate, "A", 5);
  B* b = GetSingleton<B>(kGetOrCreate, "B", 6);
  EXPECT_EQ(GetSingleton<A>(kDestroy, "A", 5), nullptr);
  // No test step created the logger here, hence "no logger". B has no events, as destroying A must
  // leave it alone.
  EXPECT_EQ(g_events, (std::vector<std::string>{"shutdown A", "delete A (no logger)"}));
  EXPECT_EQ(GetSingleton<A>(kGetOnly, "A", 5), nullptr);
  EXPECT_EQ(GetSingleton<B>(kGetOnly, "B", 6), b);
  A* again = GetSingleton<A>(kGetOrCreate, "A", 5);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetName(), "A");
  EXPECT_EQ(again->GetPriority(), 5);
  // Three constructions are A, B and the second A. The old and new pointers are not compared,
  // because the allocator may return the same address again.
  EXPECT_EQ(g_constructed, 3);
  (void)a;
}

TEST_F(SingletonTest, FinalizeStartsAFreshRegistry) {
  A* a = GetSingleton<A>(kGetOrCreate, "A", 5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Finalize_QelSDKUI(), 0);
  EXPECT_EQ(SingletonManager::Instance(kGetOnly), nullptr);
  EXPECT_EQ(GetSingleton<A>(kGetOnly, "A", 5), nullptr);
  // The type must not hold on to the destroyed instance: a get after finalizing has to construct a
  // second A and bring the registry back.
  EXPECT_NE(GetSingleton<A>(kGetOrCreate, "A", 5), nullptr);
  EXPECT_NE(SingletonManager::Instance(kGetOnly), nullptr);
  EXPECT_EQ(g_constructed, 2);
}

// Counts LateUser only. SetUp does not reset it, so the test does.
std::atomic<int> g_destroyed{0};

// Its shutdown uses a service of higher order, which is gone by then and
// so is created again during the teardown.
class LateUser : public Singleton {
 public:
  LateUser() { ++g_constructed; }
  ~LateUser() override { ++g_destroyed; }
  // Order 50 is destroyed before this service's order 3, so the request finds nothing and
  // constructs a new A in mid-teardown.
  void Shutdown() override { GetSingleton<A>(kGetOrCreate, "Early", 50); }
};

TEST_F(SingletonTest, ServicesRecreatedDuringTeardownAreDestroyedToo) {
  g_destroyed = 0;
  GetSingleton<A>(kGetOrCreate, "Early", 50);
  GetSingleton<LateUser>(kGetOrCreate, "Late", 3);
  SingletonManager::Instance(kDestroy);
  EXPECT_EQ(g_constructed, 3);  // Early, Late, Early again
  EXPECT_EQ(g_destroyed, 1);
  // Both Early instances must be deleted by the one destroy call, the second having appeared after
  // the first was gone.
  EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "delete Early (no logger)"), 2);
}

int g_failures = 0;
// Factory with the signature SingletonManager::GetOrCreate takes: it creates only in kGetOrCreate
// mode without an instance, and otherwise returns what the entry holds. It does not write
// entry->instance itself.
Singleton* FailingOnce(SingletonEntry* entry, int mode) {
  if (mode == kGetOrCreate && entry->instance == nullptr) {
    // The counter is 0 on the first creation attempt, which fails, and 1 on the second, which
    // succeeds. Look-ups do not advance it.
    if (g_failures++ == 0) return nullptr;
    return new A();
  }
  return entry->instance;
}

TEST_F(SingletonTest, AFailedFactoryIsTriedAgain) {
  g_failures = 0;
  EXPECT_EQ(SingletonManager::GetOrCreate(&FailingOnce, kGetOrCreate, "F", 3), nullptr);
  // The failed attempt must leave no instance behind, or the retry on the next line would not
  // reach the factory's creating branch.
  EXPECT_EQ(SingletonManager::GetOrCreate(&FailingOnce, kGetOnly, "F", 3), nullptr);
  EXPECT_NE(SingletonManager::GetOrCreate(&FailingOnce, kGetOrCreate, "F", 3), nullptr);
  EXPECT_EQ(SingletonManager::GetOrCreate(nullptr, kGetOrCreate, "G", 3), nullptr);
  EXPECT_EQ(SingletonManager::GetOrCreate(&FailingOnce, kGetOrCreate, nullptr, 3), nullptr);
}

// A constructor may get other services: only its own entry is locked.
class Outer : public Singleton {
 public:
  // Runs while Outer's own creation is still in progress, so a lock held over all creations could
  // block here.
  Outer() : inner(GetSingleton<A>(kGetOrCreate, "Inner", 1)) {}
  A* inner;
};

TEST_F(SingletonTest, ConstructorMayGetOtherServices) {
  Outer* o = GetSingleton<Outer>(kGetOrCreate, "Outer", 50);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->inner, GetSingleton<A>(kGetOnly, "Inner", 1));
}

// "Slow"'s constructor waits until g_slowArrivals reaches g_slowExpected,
// so a test decides what must happen while the creation is under way.
std::atomic<int> g_slowArrivals{0};
// A plain int is enough: it is set before the threads that read it are started.
int g_slowExpected = 0;
// Keeps what WaitFor returned, so a test can tell a met condition from a constructor that merely
// came to an end.
std::atomic<bool> g_slowWaitMet{false};

class Slow : public Singleton {
 public:
  Slow() {
    ++g_constructed;
    g_slowWaitMet = qeltest::WaitFor([] { return g_slowArrivals.load() >= g_slowExpected; });
  }
};

TEST_F(SingletonTest, ConcurrentFirstGetCreatesOneInstance) {
  constexpr int kThreads = 16;
  g_slowArrivals = 0;
  // The constructor holds on until all 16 threads have arrived, so the other 15 ask for the
  // instance while it is unfinished or just done.
  g_slowExpected = kThreads;
  std::atomic<bool> go{false};
  std::vector<Slow*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Counted before the call: a thread blocked inside GetSingleton could not report its
      // arrival, and the constructor would wait for it in vain.
      ++g_slowArrivals;
      got[i] = GetSingleton<Slow>(kGetOrCreate, "Slow", 10);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_constructed, 1);
  EXPECT_TRUE(g_slowWaitMet.load());
  for (Slow* s : got) EXPECT_EQ(s, got[0]);
  EXPECT_NE(got[0], nullptr);
}

TEST_F(SingletonTest, ConcurrentCreationOfDifferentServices) {
  // A slow constructor blocks only the users of its own service: "Slow" is
  // still being made until every user of the other services is done.
  g_slowArrivals = 0;
  // The single arrival comes from the last of the eight fast threads.
  g_slowExpected = 1;
  g_slowWaitMet = false;
  std::vector<std::thread> threads;
  std::atomic<int> fastDone{0};
  threads.emplace_back([] { GetSingleton<Slow>(kGetOrCreate, "Slow", 10); });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&fastDone, t] {
      for (int i = 0; i < 100; ++i) {
        // Even threads begin with A and odd ones with B, so both first creations are contended.
        if ((i + t) % 2 == 0)
          GetSingleton<A>(kGetOrCreate, "A", 5);
        else
          GetSingleton<B>(kGetOrCreate, "B", 6);
        GetSingleton<B>(kGetOnly, "B", 6);
      }
      // The increment returns the new value, so exactly one thread sees 8 and releases Slow.
      if (++fastDone == 8) ++g_slowArrivals;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fastDone, 8);
  EXPECT_TRUE(g_slowWaitMet.load());
  EXPECT_EQ(g_constructed, 3);
}

}  // namespace
