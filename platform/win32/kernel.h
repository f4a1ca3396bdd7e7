/*
 * Lets code written against Win32 build elsewhere by declaring the handle, wait, event, mutex,
 * thread and file calls it uses. Objects are reached through a HANDLE that a create call returns,
 * the wait calls block on and CloseHandle gives up. A failure shows in the return value, with the
 * reason left for GetLastError.
 */
#pragma once

#include "platform/win32/types.h"

// Kernel objects: handles, waits, events, unnamed mutexes, threads, and
// reading and writing handles that stand for file descriptors.

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

#define INFINITE 0xFFFFFFFF
// A wait for any one object returns this plus the object's index. With at most 64 handles the last
// index is 63, which stays below WAIT_ABANDONED_0 at 128, so the two ranges cannot overlap.
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_IO_COMPLETION 0x000000C0L
#define WAIT_TIMEOUT 258L
// Same bits as INFINITE, but this is a result and INFINITE is a timeout argument.
#define WAIT_FAILED 0xFFFFFFFF
#define MAXIMUM_WAIT_OBJECTS 64
// Equal to STATUS_PENDING (0x103 is 259). A thread that really exits with 259 looks like a running
// one, so wait on the handle to learn whether it ended.
#define STILL_ACTIVE 259
#define STATUS_PENDING 0x00000103L

#define SYNCHRONIZE 0x00100000L
#define MUTEX_ALL_ACCESS 0x001F0001
#define EVENT_ALL_ACCESS 0x001F0003
#define EVENT_MODIFY_STATE 0x0002

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

#define HANDLE_FLAG_INHERIT 0x00000001

BOOL CloseHandle(HANDLE h);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE h, LPDWORD flags);

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL ReleaseMutex(HANDLE h);

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID param);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE h);
BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode);
DWORD GetThreadId(HANDLE h);
HANDLE GetCurrentThread();
HANDLE GetCurrentProcess();
[[noreturn]] void ExitThread(DWORD exitCode);
HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description);

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE h);
