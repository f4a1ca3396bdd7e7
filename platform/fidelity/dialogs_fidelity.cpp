// Modal dialogs from in-memory templates: their loop, the owner disabled
// meanwhile, and how Escape, Alt+F4 and closing end them.
#include "Fidelity.h"

#if FID_WINDOWS || defined(FID_HAVE_WINDOWS)

namespace {

// A dialog with no controls: the header, then no menu, the default class
// and an empty title.
struct Template {
  // Dialog templates must start on a 4-byte boundary. The zeros after the header read as the empty
  // menu, class and title fields, and without DS_SETFONT no font fields are expected.
  alignas(4) WORD words[32] = {};
  Template() {
    DLGTEMPLATE t{};
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.cdit = 0;
    t.cx = 100;
    t.cy = 60;
    std::memcpy(words, &t, sizeof t);
  }
  LPCDLGTEMPLATEW get() const { return reinterpret_cast<LPCDLGTEMPLATEW>(words); }
};

enum class Action { Escape, AltF4, Close, EndAtOnce, Enter };

// Passed by address as the dialog's init parameter. DialogProc notes here what it sees, and the
// test checks it after the modal call returns.
struct Run {
  Action action;
  HWND owner = nullptr;
  HWND dialog = nullptr;
  LPARAM param = 0;
  bool ownerDisabled = false;
  bool initBeforeShown = false;
  int commands = 0;
  WORD lastCommand = 0;
};

// On WM_INITDIALOG it queues the input that is to end the dialog; the resulting WM_COMMAND ends it
// with 100 plus the command id.
INT_PTR CALLBACK DialogProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_INITDIALOG) {
    auto* run = reinterpret_cast<Run*>(l);
    // Only WM_INITDIALOG carries the pointer, so it is kept with the window for later messages.
    SetWindowLongPtrW(h, DWLP_USER, l);
    run->dialog = h;
    run->param = l;
    run->initBeforeShown = !IsWindowVisible(h);
    switch (run->action) {
      case Action::Escape:
        // Posted and not sent: the message has to wait for the modal loop, whose dialog key
        // handling turns it into a command.
        PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 1);
        break;
      case Action::Enter:
        PostMessageW(h, WM_KEYDOWN, VK_RETURN, 1);
        break;
      case Action::AltF4:
        PostMessageW(h, WM_SYSKEYDOWN, VK_F4, 1 | (1 << 29));  // with the Alt bit
        break;
      case Action::Close:
        PostMessageW(h, WM_CLOSE, 0, 0);
        break;
      case Action::EndAtOnce:
        EndDialog(h, 55);
        break;
    }
    return TRUE;
  }
  // Null for messages that arrive before WM_INITDIALOG, hence the check below.
  auto* run = reinterpret_cast<Run*>(GetWindowLongPtrW(h, DWLP_USER));
  if (msg == WM_COMMAND && run) {
    ++run->commands;
    run->lastCommand = LOWORD(w);
    // Read while the dialog is still up, because the owner is enabled again by the time the modal
    // call returns.
    run->ownerDisabled = !IsWindowEnabled(run->owner);
    // The offset shows that the result came from here: Escape gives IDCANCEL, 2, and so 102, while
    // Enter gives IDOK, 1, and so 101.
    EndDialog(h, 100 + LOWORD(w));
    return TRUE;
  }
  return FALSE;
}

// A class keeps the window procedure it was first registered with, so a different procedure needs
// its own class name.
HWND MakeOwner(const WCHAR* className = W("QelFidelityOwner"), WNDPROC proc = &DefWindowProcW) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  RegisterClassExW(&wc);  // once per class; later calls fail harmlessly
  HWND h = CreateWindowExW(0, className, W("owner"), WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  ShowWindow(h, SW_SHOW);
  return h;
}

FID_TEST(dialogs, EscapeAltF4AndCloseEndTheDialogWithIdCancel) {
  const Template tmpl;
  struct Case {
    Action action;
    const char* name;
    WORD command;
  } cases[] = {{Action::Escape, "Escape", IDCANCEL},
               {Action::AltF4, "Alt+F4", IDCANCEL},
               {Action::Close, "WM_CLOSE", IDCANCEL},
               {Action::Enter, "Enter", IDOK}};
  for (const auto& c : cases) {
    HWND owner = MakeOwner();
    Run run{c.action, owner};
    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), tmpl.get(), owner, &DialogProc,
                                                   reinterpret_cast<LPARAM>(&run));
    bool ok = FID_EQ(result, static_cast<INT_PTR>(100 + c.command));
    // The check stands before "&& ok" so that it runs even when an earlier one failed.
    ok = FID_EQ(run.commands, 1) && ok;
    ok = FID_EQ(run.lastCommand, c.command) && ok;
    FID_CHECK(run.ownerDisabled);
    FID_CHECK(run.initBeforeShown);
    FID_EQ(run.param, reinterpret_cast<LPARAM>(&run));
    FID_CHECK(IsWindowEnabled(owner));  // enabled again
    FID_CHECK(!IsWindow(run.dialog));   // and the dialog is gone
    if (!ok) std::printf("    for %s\n", c.name);
    DestroyWindow(owner);
  }
}

// Ending the dialog inside WM_INITDIALOG must hand 55 to the caller without any command being
// delivered.
FID_TEST(dialogs, EndDialogDuringInitReturnsItsCode) {
  const Template tmpl;
  HWND owner = MakeOwner();
  Run run{Action::EndAtOnce, owner};
  FID_EQ(DialogBoxIndirectParamW(GetModuleHandleW(nullptr), tmpl.get(), owner, &DialogProc,
                                 reinterpret_cast<LPARAM>(&run)),
         static_cast<INT_PTR>(55));
  FID_EQ(run.commands, 0);
  FID_CHECK(!IsWindow(run.dialog));
  FID_CHECK(IsWindowEnabled(owner));
  // Cleared so that an error left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  FID_CHECK(!EndDialog(run.dialog, 1));  // no dialog any more
  FID_ERROR(ERROR_INVALID_WINDOW_HANDLE);
  DestroyWindow(owner);
}


LRESULT CALLBACK AnsweringOwner(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // Answers 77 on the thread whose id was passed and 1077 on another one, so a single number shows
  // both that the message arrived and where it was handled.
  if (msg == WM_APP) return 77 + static_cast<LRESULT>(GetCurrentThreadId() == static_cast<DWORD>(w) ? 0 : 1000);
  return DefWindowProcW(h, msg, w, l);
}

// Shared by the test, the dialog procedure and the helper thread. It lives on the test's stack,
// which holds because the dialog stays open until the thread posts WM_CLOSE, its last use of this
// object.
struct Helper {
  HWND owner = nullptr;
  HWND dialog = nullptr;
  DWORD dialogThread = 0;
  LRESULT answer = 0;
  static DWORD WINAPI Run(LPVOID p) {
    auto* self = static_cast<Helper*>(p);
    // Served by the dialog's own loop on the owner's thread.
    self->answer = SendMessageW(self->owner, WM_APP, self->dialogThread, 0);
    // Posted only after the send has returned, so the answer is stored before the dialog can end.
    // If the modal loop did not serve sends, the dialog would stay open.
    PostMessageW(self->dialog, WM_CLOSE, 0, 0);
    return 0;
  }
};

INT_PTR CALLBACK HelperDialogProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_INITDIALOG) {
    auto* helper = reinterpret_cast<Helper*>(l);
    // Must be set before the thread starts, since the thread posts to this window.
    helper->dialog = h;
    // Closing the handle does not stop the thread; it only gives up a reference nobody needs.
    CloseHandle(CreateThread(nullptr, 0, &Helper::Run, helper, 0, nullptr));
    return TRUE;
  }
  if (msg == WM_COMMAND) {
    EndDialog(h, LOWORD(w));
    return TRUE;
  }
  return FALSE;
}

FID_TEST(dialogs, TheModalLoopServesSendsFromOtherThreads) {
  HWND owner = MakeOwner(W("QelFidelityAnsweringOwner"), &AnsweringOwner);
  FID_REQUIRE(owner != nullptr);
  Helper helper{owner, nullptr, GetCurrentThreadId()};
  const Template tmpl;
  FID_EQ(DialogBoxIndirectParamW(GetModuleHandleW(nullptr), tmpl.get(), owner, &HelperDialogProc,
                                 reinterpret_cast<LPARAM>(&helper)),
         static_cast<INT_PTR>(IDCANCEL));
  FID_EQ(helper.answer, 77);
  DestroyWindow(owner);
}

}  // namespace

#else
// Keeps the group registered, so naming it on the command line reports a skip and not an unknown
// group.
FID_TEST(dialogs, NotYetInTheStandIn) { throw fid::Skipped{"the window-manager stand-in is not built yet"}; }
#endif
