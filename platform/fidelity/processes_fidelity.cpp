// Child processes with inherited pipes, exit codes, termination, and the
// Windows command-line rules. The child is fidelity_child, built for the
// same side as the tests.
#include "Fidelity.h"

#if FID_WINDOWS || defined(FID_HAVE_PROCESSES)

namespace {

const FidString kChild = fid::ProgramFolder() + (FID_WINDOWS ? W("fidelity_child.exe") : W("fidelity_child"));

struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  // Both ends made inheritable, then the parent's end made private again.
  explicit Pipe(bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) return;
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
  }
  ~Pipe() {
    CloseEnd(read);
    CloseEnd(write);
  }
  static void CloseEnd(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::string ReadAll(HANDLE h, DWORD* lastError = nullptr) {
  std::string out;
  char buf[512];
  DWORD got = 0;
  for (;;) {
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      if (lastError) *lastError = GetLastError();
      break;
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

struct Child {
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  DWORD error = 0;
  Child(const FidString& arguments, HANDLE in, HANDLE out, HANDLE err, bool nameFromLine = false,
        const WCHAR* folder = nullptr, const FidString* environment = nullptr) {
    FidString line = W("\"") + kChild + W("\" ") + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    DWORD flags = CREATE_NO_WINDOW | (environment ? CREATE_UNICODE_ENVIRONMENT : 0);
    started = CreateProcessW(nameFromLine ? nullptr : kChild.c_str(), &line[0], nullptr, nullptr, TRUE, flags,
                             environment ? const_cast<WCHAR*>(environment->data()) : nullptr, folder, &si, &pi);
    error = GetLastError();
  }
  ~Child() {
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
  }
  DWORD Finish() {
    WaitForSingleObject(pi.hProcess, 10000);
    DWORD code = 12345;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
};

// What the child saw as its arguments, one [text] line each.
std::string ArgsSeen(const FidString& arguments) {
  Pipe out(false);
  Child child(W("args ") + arguments, nullptr, out.write, out.write);
  if (!child.started) return "<not started>";
  Pipe::CloseEnd(out.write);  // the child holds the only write end now
  std::string seen = ReadAll(out.read);
  child.Finish();
  return seen;
}

FID_TEST(processes, TheChildSplitsItsCommandLineByTheWindowsRules) {
  struct Case {
    const WCHAR* line;
    const char* seen;
  } cases[] = {
      {W("a b"), "[a]\n[b]\n"},
      {W("\"b c\"  d"), "[b c]\n[d]\n"},
      {W("x\"y z\"w"), "[xy zw]\n"},
      {W("\"d\\\"e\""), "[d\"e]\n"},                // \" is a quote
      {W("f\\\\g h\\"), "[f\\\\g]\n[h\\]\n"},       // backslashes not before a quote stay
      {W("\"h\\\\\" i"), "[h\\]\n[i]\n"},           // \\" is one backslash, then the quote
      {W("a\\\\\\\"b"), "[a\\\"b]\n"},              // \\\" is a backslash and a quote
      {W("\"\" z"), "[]\n[z]\n"},                   // an empty argument
      {W("tab\there"), "[tab]\n[here]\n"},
  };
  for (const auto& c : cases) {
    if (!FID_EQ(ArgsSeen(c.line), std::string(c.seen))) std::printf("    for the line %s\n", fid::Show(c.line).c_str());
  }
}

FID_TEST(processes, CommandLineToArgvWFollowsTheSameRules) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(W("prog.exe \"b c\" \"d\\\"e\" f\\\\g \"h\\\\\" \"\""), &argc);
  FID_REQUIRE(argv != nullptr);
  FID_REQUIRE_EQ(argc, 6);
  FID_EQ(FidString(argv[0]), FidString(W("prog.exe")));
  FID_EQ(FidString(argv[1]), FidString(W("b c")));
  FID_EQ(FidString(argv[2]), FidString(W("d\"e")));
  FID_EQ(FidString(argv[3]), FidString(W("f\\\\g")));
  FID_EQ(FidString(argv[4]), FidString(W("h\\")));
  FID_EQ(FidString(argv[5]), FidString());
  LocalFree(argv);
  // The program name ends at the closing quote; backslashes there are literal.
  argv = CommandLineToArgvW(W("\"C:\\dir with space\\p.exe\" x"), &argc);
  FID_REQUIRE(argv != nullptr);
  FID_REQUIRE_EQ(argc, 2);
  FID_EQ(FidString(argv[0]), FidString(W("C:\\dir with space\\p.exe")));
  LocalFree(argv);
}

FID_TEST(processes, InheritedPipesCarryStandardInputOutputAndError) {
  Pipe in(true), out(false), err(false);
  Child child(W("echo"), in.read, out.write, err.write);
  FID_REQUIRE(child.started);
  FID_CHECK(child.pi.dwProcessId != 0);
  Pipe::CloseEnd(in.read);
  Pipe::CloseEnd(out.write);
  Pipe::CloseEnd(err.write);
  const std::string text = "line one\nline two\n";
  DWORD written = 0;
  FID_CHECK(WriteFile(in.write, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  FID_EQ(written, static_cast<DWORD>(text.size()));
  Pipe::CloseEnd(in.write);  // end of input
  DWORD endError = 0;
  FID_EQ(ReadAll(out.read, &endError), text);
  FID_EQ(endError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  FID_EQ(ReadAll(err.read), std::string("done"));
  FID_EQ(child.Finish(), 3u);
}

FID_TEST(processes, ExitCodesAreStillActiveUntilTheEnd) {
  // The program named by the command line's first token alone.
  Child quick(W("exit 37"), nullptr, nullptr, nullptr, true);
  FID_REQUIRE(quick.started);
  FID_EQ(quick.Finish(), 37u);
  FID_EQ(WaitForSingleObject(quick.pi.hProcess, 0), WAIT_OBJECT_0);  // stays signalled

  Child slow(W("wait"), nullptr, nullptr, nullptr);
  FID_REQUIRE(slow.started);
  DWORD code = 0;
  FID_CHECK(GetExitCodeProcess(slow.pi.hProcess, &code));
  FID_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  FID_EQ(WaitForSingleObject(slow.pi.hProcess, 50), WAIT_TIMEOUT);
  FID_CHECK(TerminateProcess(slow.pi.hProcess, 9));
  FID_EQ(slow.Finish(), 9u);
}

FID_TEST(processes, AMissingProgramFailsWithFileNotFound) {
  FidString line = W("\"") + fid::ProgramFolder() + W("no_such_program.exe\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  SetLastError(0);
  FID_CHECK(!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  FID_ERROR(ERROR_FILE_NOT_FOUND);
}

FID_TEST(processes, AnonymousPipesReportWhatWaitsAndTheirEnd) {
  HANDLE r = nullptr, w = nullptr;
  FID_REQUIRE(CreatePipe(&r, &w, nullptr, 0));
  DWORD written = 0, avail = 99;
  FID_CHECK(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  FID_EQ(avail, 0u);
  FID_CHECK(WriteFile(w, "abcde", 5, &written, nullptr));
  FID_CHECK(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  FID_EQ(avail, 5u);
  char buf[8] = {};
  DWORD got = 0;
  FID_CHECK(ReadFile(r, buf, 3, &got, nullptr));
  FID_EQ(std::string(buf, got), std::string("abc"));
  CloseHandle(w);
  FID_CHECK(ReadFile(r, buf, 8, &got, nullptr));  // what was written before the end still arrives
  FID_EQ(std::string(buf, got), std::string("de"));
  SetLastError(0);
  FID_CHECK(!ReadFile(r, buf, 8, &got, nullptr));
  FID_ERROR(ERROR_BROKEN_PIPE);
  FID_EQ(got, 0u);
  CloseHandle(r);
}


FID_TEST(processes, OnlyInheritableHandlesReachTheChild) {
  // The pipe's write end stays private: the child's standard output is no
  // handle at all, and the parent's read ends once its own write end closes.
  HANDLE r = nullptr, w = nullptr;
  FID_REQUIRE(CreatePipe(&r, &w, nullptr, 0));
  Child child(W("args x"), nullptr, w, w);
  FID_REQUIRE(child.started);
  FID_EQ(child.Finish(), 0u);
  CloseHandle(w);
  DWORD endError = 0;
  FID_EQ(ReadAll(r, &endError), std::string());
  FID_EQ(endError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(r);
}

FID_TEST(processes, TerminatingAnEndedProcessFails) {
  Child child(W("exit 4"), nullptr, nullptr, nullptr);
  FID_REQUIRE(child.started);
  FID_EQ(child.Finish(), 4u);
  SetLastError(0);
  const BOOL terminated = TerminateProcess(child.pi.hProcess, 9);
  // Windows documents ERROR_ACCESS_DENIED once the process has ended; Wine
  // answers TRUE (and keeps the first exit code).
  if (!fid::UnderWine()) {
    FID_CHECK(!terminated);
    FID_ERROR(ERROR_ACCESS_DENIED);
  }
  DWORD code = 0;
  FID_CHECK(GetExitCodeProcess(child.pi.hProcess, &code));
  FID_EQ(code, 4u);  // the first ending stands
}

// What the child printed for `arguments`, started in `folder` with `environment`.
std::string Output(const FidString& arguments, const WCHAR* folder, const FidString* environment) {
  Pipe out(false);
  Child child(arguments, nullptr, out.write, out.write, false, folder, environment);
  if (!child.started) return "<not started>";
  Pipe::CloseEnd(out.write);
  std::string seen = ReadAll(out.read);
  child.Finish();
  return seen;
}

FID_TEST(processes, TheChildGetsItsFolderAndEnvironmentBlock) {
  fid::TempFolder dir;
  const FidString folder = dir.path().substr(0, dir.path().size() - 1);  // without the separator
  const std::string cwd = Output(W("cwd"), folder.c_str(), nullptr);
  const size_t cut = folder.find_last_of(W("\\/"));
  std::string name;
  for (WCHAR c : folder.substr(cut + 1)) name += static_cast<char>(c);
  FID_CHECK(cwd.size() > name.size() && cwd.compare(cwd.size() - name.size(), name.size(), name) == 0);
  // A block of NAME=value texts, each ended by a zero, and one more zero.
  FidString block = W("QELFID_ONE=first");
  block.push_back(0);
  block += W("QELFID_TWO=second value");
  block.push_back(0);
  block.push_back(0);
  FID_EQ(Output(W("env QELFID_TWO"), nullptr, &block), std::string("second value"));
  FID_EQ(Output(W("env QELFID_ONE"), nullptr, &block), std::string("first"));
  FID_EQ(Output(W("env PATH"), nullptr, &block), std::string("<unset>"));  // nothing else
  // Without a block the child inherits ours.
  FID_CHECK(Output(W("env PATH"), nullptr, nullptr) != "<unset>");
}
}  // namespace

#else
FID_TEST(processes, NotYetInTheStandIn) { throw fid::Skipped{"the process stand-in is not built yet"}; }
#endif
