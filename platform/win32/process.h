#pragma once

#include "platform/win32/kernel.h"
#include "platform/win32/types.h"

// Processes, anonymous pipes, standard handles, the command-line parser and
// process snapshots. A process handle holds a pidfd, so it keeps referring to
// the process it was opened for even after the id is reused.

#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_NO_WINDOW 0x08000000
#define DETACHED_PROCESS 0x00000008
#define NORMAL_PRIORITY_CLASS 0x00000020

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100
#ifndef SW_HIDE
#define SW_HIDE 0
#endif

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x001FFFFF

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The command line is split into argv by the Windows rules (see
// CommandLineToArgvW); the executable is the application name or the first
// token of the command line, searched in the host's folder, the current
// folder and PATH when it names no folder. Without STARTF_USESTDHANDLES a
// hidden child (CREATE_NO_WINDOW, CREATE_NEW_CONSOLE, DETACHED_PROCESS) gets
// no standard handles; standard handles are passed only when they are
// inheritable and inheritance is asked for, as on Windows.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// The file CreateProcessW would start for a name without a folder: with a
// null search path, the same folders in the same order. A non-null path is
// a list of folders separated by ';'. The extension is added only to a name
// that has none. Returns the length copied (without the terminator), the
// size needed (with it) when the buffer is too small, or 0 with
// ERROR_FILE_NOT_FOUND.
DWORD SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension, DWORD bufferLength, LPWSTR buffer,
                  LPWSTR* filePart);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
DWORD GetProcessId(HANDLE process);

BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage);
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE h);

// Returns a LocalAlloc block (free with LocalFree) of argc pointers followed
// by the texts; null with ERROR_INVALID_PARAMETER for a null count.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc);

// Tool Help process snapshots.
#define TH32CS_SNAPPROCESS 0x00000002
#ifndef MAX_PATH
#define MAX_PATH 260
#endif
struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

// Job objects, for ending a process together with everything it started.
// Here a job stands for a process group: the first process assigned must
// lead a group of its own (started with CREATE_NEW_PROCESS_GROUP), and its
// descendants belong to the job with it, also after it has ended; a later
// process joins when it is in that group or can still be moved into it.
// Assigning any other process fails with ERROR_ACCESS_DENIED. Only unnamed
// jobs are supported.
#define PROCESS_SET_QUOTA 0x0100
HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name);
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);
// Ends every process of the job at once.
BOOL TerminateJobObject(HANDLE job, UINT exitCode);
