// Events, mutexes, waits and threads.
#include "Fidelity.h"

namespace {

// Hands the number packed into the pointer back as the exit code, so a test can choose the code it
// expects.
DWORD WINAPI ReturnParam(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(p)); }

// Adds one to the parameter, so 41 comes back as 42 and can't be confused with the value passed
// in. ExitThread does not return, which is why no return statement follows it.
DWORD WINAPI ExitEarly(LPVOID p) {
  ExitThread(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(p)) + 1);
}

// Stays alive until the object passed in is signalled, which lets the test decide when the thread
// ends.
DWORD WINAPI WaitThenReturn(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 7;
}

// Carries the handle into the probing thread and the results out. released starts as TRUE, so a
// FALSE afterwards must come from a ReleaseMutex call that was refused.
struct MutexProbe {
  HANDLE mutex;
  DWORD wait = 0;
  BOOL released = TRUE;
  DWORD releaseError = 0;
};

DWORD WINAPI ProbeMutex(LPVOID p) {
  auto* probe = static_cast<MutexProbe*>(p);
  probe->wait = WaitForSingleObject(probe->mutex, 0);
  // The release is tried only if the wait did not get the mutex, so that it comes from a thread
  // that is not the owner. The error is read here because each thread has its own last error.
  if (probe->wait != WAIT_OBJECT_0) {
    probe->released = ReleaseMutex(probe->mutex);
    probe->releaseError = GetLastError();
  }
  return 0;
}

// Ends while owning the mutex, which is what puts it into the abandoned state.
DWORD WINAPI TakeMutexAndLeave(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 0;
}

// Waits for the thread before returning, so callers can pass the address of a local variable and
// read the results afterwards without a lock. The limit of ten seconds keeps a stuck thread from
// hanging the run.
void RunAndJoin(LPTHREAD_START_ROUTINE fn, LPVOID param) {
  HANDLE t = CreateThread(nullptr, 0, fn, param, 0, nullptr);
  FID_REQUIRE(t != nullptr);
  FID_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  CloseHandle(t);
}

FID_TEST(kernel, AutoResetEventReleasesOneWaitThenResets) {
  // Created signalled and auto-reset: the first wait succeeds and consumes the signal, so the
  // second one times out with no reset in between.
  HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  FID_REQUIRE(ev != nullptr);
  FID_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  FID_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  FID_CHECK(SetEvent(ev));
  FID_CHECK(SetEvent(ev));  // signalling twice still releases one wait
  FID_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  FID_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  FID_CHECK(CloseHandle(ev));
}

FID_TEST(kernel, ManualResetEventStaysSignalledUntilReset) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FID_REQUIRE(ev != nullptr);
  FID_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  // The thread may reach its wait before or after SetEvent. Both orders work because a
  // manual-reset event stays signalled.
  HANDLE t = CreateThread(nullptr, 0, &WaitThenReturn, ev, 0, nullptr);
  FID_CHECK(SetEvent(ev));
  FID_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  FID_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  FID_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  FID_CHECK(ResetEvent(ev));
  FID_EQ(WaitForSingleObject(ev, 10), WAIT_TIMEOUT);
  CloseHandle(t);
  CloseHandle(ev);
}

FID_TEST(kernel, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  // Created with initial ownership, so the wait that follows is the second acquisition and two
  // releases are needed to free the mutex. The third release finds no owner and is refused.
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  FID_REQUIRE(m != nullptr);
  FID_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned twice now
  MutexProbe probe{m};
  RunAndJoin(&ProbeMutex, &probe);
  FID_EQ(probe.wait, WAIT_TIMEOUT);
  FID_CHECK(!probe.released);
  FID_EQ(probe.releaseError, 288u);  // ERROR_NOT_OWNER
  FID_CHECK(ReleaseMutex(m));
  FID_CHECK(ReleaseMutex(m));
  FID_CHECK(!ReleaseMutex(m));
  FID_ERROR(288);
  // Starts again from the defaults now that the mutex is free, so this time the other thread gets
  // it.
  probe = MutexProbe{m};
  RunAndJoin(&ProbeMutex, &probe);
  FID_EQ(probe.wait, WAIT_OBJECT_0);
  CloseHandle(m);
}

FID_TEST(kernel, AMutexLeftByAnEndedThreadIsAbandoned) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  RunAndJoin(&TakeMutexAndLeave, m);
  // The abandoned result still grants ownership, so a release is due. The state is reported once,
  // and the next wait returns normally.
  FID_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  FID_CHECK(ReleaseMutex(m));  // the new owner holds it normally
  FID_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  FID_CHECK(ReleaseMutex(m));
  CloseHandle(m);
}

FID_TEST(kernel, NamedMutexOpensTheSameObject) {
  const WCHAR* name = W("Local\\QelFidelityMutex");
  HANDLE a = CreateMutexW(nullptr, FALSE, name);
  FID_REQUIRE(a != nullptr);
  FID_ERROR(ERROR_SUCCESS);
  // Creating a name that exists still returns a valid handle. Only the last error shows that the
  // object was opened and not made, so it must be read right after the call.
  HANDLE b = CreateMutexW(nullptr, FALSE, name);
  FID_REQUIRE(b != nullptr);
  FID_ERROR(ERROR_ALREADY_EXISTS);
  HANDLE c = OpenMutexW(SYNCHRONIZE, FALSE, name);
  FID_CHECK(c != nullptr);
  FID_EQ(OpenMutexW(SYNCHRONIZE, FALSE, W("Local\\QelFidelityNoSuchMutex")), static_cast<HANDLE>(nullptr));
  FID_ERROR(ERROR_FILE_NOT_FOUND);
  if (c) CloseHandle(c);
  CloseHandle(b);
  CloseHandle(a);
}

FID_TEST(kernel, WaitForAnyGivesTheLowestSignalledIndex) {
  HANDLE ev[3];
  for (auto& e : ev) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FID_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(ev[2]);
  FID_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 2);
  // Index 2 is still signalled, because these are manual-reset events. With 1 and 2 both ready,
  // the lower index is returned.
  SetEvent(ev[1]);
  FID_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
  for (auto& e : ev) CloseHandle(e);
}

FID_TEST(kernel, WaitForAllNeedsEveryObjectAndConsumesAutoResetOnlyThen) {
  // The first event is auto-reset and signalled, the second manual-reset and not. The mix shows
  // that a wait for all takes nothing until every object is ready, and then resets only the
  // auto-reset one.
  HANDLE ev[2] = {CreateEventW(nullptr, FALSE, TRUE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  FID_EQ(WaitForMultipleObjects(2, ev, TRUE, 0), WAIT_TIMEOUT);
  FID_EQ(WaitForSingleObject(ev[0], 0), WAIT_OBJECT_0);  // the failed wait for all left it signalled
  SetEvent(ev[0]);
  SetEvent(ev[1]);
  FID_EQ(WaitForMultipleObjects(2, ev, TRUE, 0), WAIT_OBJECT_0);
  FID_EQ(WaitForSingleObject(ev[0], 0), WAIT_TIMEOUT);
  FID_EQ(WaitForSingleObject(ev[1], 0), WAIT_OBJECT_0);
  for (auto& e : ev) CloseHandle(e);
}

FID_TEST(kernel, WaitArgumentsOutOfRangeFail) {
  // The event is signalled, so a wait with a valid count would succeed at once. The failures below
  // therefore come from the counts, zero and one past the limit.
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  FID_EQ(WaitForMultipleObjects(0, &ev, FALSE, 0), WAIT_FAILED);
  FID_ERROR(ERROR_INVALID_PARAMETER);
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  for (auto& h : many) h = ev;
  FID_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
  FID_ERROR(ERROR_INVALID_PARAMETER);
  CloseHandle(ev);
}

FID_TEST(kernel, InvalidHandlesFailWithErrorInvalidHandle) {
  SetLastError(0);
  FID_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  FID_ERROR(ERROR_INVALID_HANDLE);
  FID_CHECK(!CloseHandle(nullptr));
  FID_ERROR(ERROR_INVALID_HANDLE);
  FID_CHECK(!SetEvent(nullptr));
  FID_ERROR(ERROR_INVALID_HANDLE);
  DWORD code = 0;
  FID_CHECK(!GetExitCodeThread(nullptr, &code));
  FID_ERROR(ERROR_INVALID_HANDLE);
  // INVALID_HANDLE_VALUE is the current process: a wait on it never ends.
  FID_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
  FID_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
}

FID_TEST(kernel, ThreadHandleSignalsAtExitWithItsCode) {
  // The closed gate keeps the thread running, so that STILL_ACTIVE and the timeout can be checked
  // without racing its exit.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, &WaitThenReturn, gate, 0, &tid);
  FID_REQUIRE(t != nullptr);
  FID_CHECK(tid != 0);
  FID_CHECK(tid != GetCurrentThreadId());
  FID_EQ(GetThreadId(t), tid);
  DWORD code = 0;
  FID_CHECK(GetExitCodeThread(t, &code));
  FID_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  FID_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(gate);
  FID_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  FID_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  FID_CHECK(GetExitCodeThread(t, &code));
  FID_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(gate);

  t = CreateThread(nullptr, 0, &ExitEarly, reinterpret_cast<LPVOID>(41), 0, nullptr);
  FID_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  FID_CHECK(GetExitCodeThread(t, &code));
  FID_EQ(code, 42u);
  CloseHandle(t);
}

FID_TEST(kernel, SuspendedThreadStartsOnResume) {
  HANDLE t = CreateThread(nullptr, 0, &ReturnParam, reinterpret_cast<LPVOID>(5), CREATE_SUSPENDED, nullptr);
  FID_REQUIRE(t != nullptr);
  FID_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  // ResumeThread returns the suspend count from before the call: 1 means suspended once, so this
  // call lets the thread run.
  FID_EQ(ResumeThread(t), 1u);
  FID_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  FID_EQ(code, 5u);
  CloseHandle(t);
}

FID_TEST(kernel, DuplicatedHandleOutlivesTheOriginal) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  FID_REQUIRE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  FID_CHECK(dup != ev);
  // The object lives as long as one handle to it is open, so closing the original leaves the
  // duplicate usable.
  CloseHandle(ev);
  FID_CHECK(SetEvent(dup));
  FID_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  // 99 is odd, so the lowest bit, HANDLE_FLAG_INHERIT, starts set. Finding it clear afterwards
  // shows that the call wrote the value.
  DWORD flags = 99;
  FID_CHECK(GetHandleInformation(dup, &flags));
  FID_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  FID_CHECK(SetHandleInformation(dup, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  FID_CHECK(GetHandleInformation(dup, &flags));
  FID_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  CloseHandle(dup);
}


FID_TEST(kernel, WaitForAnyReportsAnAbandonedMutexByIndex) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  RunAndJoin(&TakeMutexAndLeave, m);
  HANDLE both[2] = {ev, m};
  // The event is not signalled, so only the mutex at index 1 can end the wait. Its index is added
  // to WAIT_ABANDONED_0 and not to WAIT_OBJECT_0.
  FID_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
  FID_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);  // ours now, held twice
  FID_CHECK(ReleaseMutex(m));
  FID_CHECK(ReleaseMutex(m));
  CloseHandle(m);
  CloseHandle(ev);
}

}  // namespace
