// Queue-to-callback latency of "ExecuteMessageFromUI" (unknown command: the
// worker forwards it to the host callback and sends the reply callback)
// against the floor of a condition-variable round trip between two threads;
// and the drain of 100,000 queued tasks with the heap measured afterwards.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/host/Exports.h"
#include "core/host/QelUITaskHandler.h"
#include "core/runtime/JsonValue.h"
#include "platform/win32/testsupport_files.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

// Guards g_replies, which the host callback raises and the benchmark thread waits on.
std::mutex g_m;
std::condition_variable g_cv;
std::uint64_t g_replies = 0;

// Stands in for the host: it answers each message with the same success reply, but counts only the
// reply callback, which marks the end of a round trip.
char* HostProcess(const char* msg, const char*) {
  if (std::strcmp(msg, "ExecuteMessageFromUIReply") == 0) {
    std::lock_guard<std::mutex> lk(g_m);
    ++g_replies;
    g_cv.notify_one();
  }
  static const char kReply[] = "{\"_returnCode\": 0}";
  // The reply is allocated with malloc because HostFree, registered along with this function,
  // releases it with free. The size includes the terminating zero.
  char* r = static_cast<char*>(std::malloc(sizeof kReply));
  std::memcpy(r, kReply, sizeof kReply);
  return r;
}
void HostFree(char* p) { std::free(p); }

// The registration message is JSON, so both function addresses travel as text, in the form a
// stream gives a void pointer.
void RegisterHost() {
  std::ostringstream p, f;
  p << reinterpret_cast<void*>(&HostProcess);
  f << reinterpret_cast<void*>(&HostFree);
  std::string data = "{\"callback\": \"bench\", \"ProcessMessage\": \"" + p.str() + "\", \"FreeMessage\": \"" +
                     f.str() + "\"}";
  FreeMessage_QelSDKUI(ProcessMessage_QelSDKUI("CallbackRegister", data.c_str()));
}

// One mutex and two condition variables pass a counter back and forth. With sent raised to 1 and
// seen still 0, the peer wakes, sets answered to 1 and wakes the main thread, whose wait then
// ends.
void BM_ConditionVariableRoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable toPeer, toMain;
  std::uint64_t sent = 0, answered = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lk(m);
    std::uint64_t seen = 0;
    for (;;) {
      // The predicate is tested under the lock, so a notification sent before the peer waits is
      // not lost.
      toPeer.wait(lk, [&] { return stop || sent != seen; });
      if (stop) return;
      seen = sent;
      answered = seen;
      toMain.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(m);
    ++sent;
    toPeer.notify_one();
    toMain.wait(lk, [&] { return answered == sent; });
  }
  {
    // Setting `stop` under the lock keeps it from falling between the peer's test and its sleep,
    // where the notification would be missed and join() would hang.
    std::lock_guard<std::mutex> lk(m);
    stop = true;
  }
  toPeer.notify_one();
  peer.join();
}
BENCHMARK(BM_ConditionVariableRoundTrip)->UseRealTime();

void BM_ExecuteMessageToCallback(benchmark::State& state) {
  Initialize_QelSDKUI();
  RegisterHost();
  const char* data = "{\"method\": \"unknownCommand\", \"id\": 1}";
  for (auto _ : state) {
    std::uint64_t target;
    {
      std::lock_guard<std::mutex> lk(g_m);
      // The target is taken before the message is sent, since the reply may arrive before the wait
      // begins. With 41 replies so far the target is 42, and a count already at 42 ends the wait
      // at once.
      target = g_replies + 1;
    }
    // The direct answer is freed unread; the round trip ends with the callback.
    FreeMessage_QelSDKUI(ProcessMessage_QelSDKUI("ExecuteMessageFromUI", data));
    std::unique_lock<std::mutex> lk(g_m);
    g_cv.wait(lk, [&] { return g_replies >= target; });
  }
  Finalize_QelSDKUI();
}
BENCHMARK(BM_ExecuteMessageToCallback)->UseRealTime();

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_Drain100k(benchmark::State& state) {
  Initialize_QelSDKUI();
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  JsonValue params;
  params["payload"] = "some task data";
  size_t afterFirst = 0, afterLast = 0;
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) tasks->AddTask("noop", params);
    tasks->WaitForTaskToFinish(-1);
    (round++ == 0 ? afterFirst : afterLast) = HeapInUse();
  }
  // A single round never sets afterLast, and the growth would otherwise come out as minus the
  // whole heap.
  if (round == 1) afterLast = afterFirst;
  state.SetItemsProcessed(state.iterations() * 100000);
  // Growth is counted from the end of the first drain, so memory that the first round leaves
  // allocated does not count. Converting before subtracting lets a shrunken heap give a negative
  // number instead of wrapping.
  state.counters["heap_growth_bytes"] = static_cast<double>(afterLast) - static_cast<double>(afterFirst);
  state.counters["queue_after"] = static_cast<double>(tasks->QueueSize());
  Finalize_QelSDKUI();
}
BENCHMARK(BM_Drain100k)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // UseRealTime adds "/real_time" to the name, which is why main looks the entries up with that
    // suffix. A repeated name keeps its last value.
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Settings and log files of the run go to a scratch root, not the home folder.
  char root[] = "/tmp/qelbench.XXXXXX";
  // mkdtemp writes the final name into the array, so it must be writable and not a pointer to a
  // literal.
  if (!mkdtemp(root)) return 1;
  // Must be in place before the benchmarks run, as they are what initialises the library.
  qeltest::platform::ScopedFolderRoot folders(root);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto floor = reporter.times.find("BM_ConditionVariableRoundTrip/real_time");
  auto ours = reporter.times.find("BM_ExecuteMessageToCallback/real_time");
  if (floor != reporter.times.end() && ours != reporter.times.end() && floor->second > 0)
    std::printf("ratio ExecuteMessageFromUI-to-callback / condition-variable round trip: %.2f (goal <= 3)\n",
                ours->second / floor->second);
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
