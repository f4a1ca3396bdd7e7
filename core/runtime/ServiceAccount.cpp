// The service-account checks declared with the system utilities.
#include "core/runtime/SystemUtils.h"

#include <atomic>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Builds the SID S-1-5-<rid>, for example S-1-5-18 for LocalSystem. The null token makes the check
// use the calling thread's identity. A failing call counts as not being a member.
bool IsMemberOf(DWORD rid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid)) return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, sid, &member)) member = FALSE;
  FreeSid(sid);
  return member != FALSE;
}

std::atomic<int> g_serviceState{-1};  // -1 unknown, 0 no, 1 yes

}  // namespace

bool IsLocalSystemOrService() {
  return IsMemberOf(SECURITY_LOCAL_SERVICE_RID) || IsMemberOf(SECURITY_LOCAL_SYSTEM_RID);
}

// No lock is taken: threads that all see -1 may each run the check and store their answer.
bool IsLocalSystemOrServiceCached() {
  int state = g_serviceState.load(std::memory_order_acquire);
  if (state < 0) {
    state = IsLocalSystemOrService() ? 1 : 0;
    g_serviceState.store(state, std::memory_order_release);
  }
  return state == 1;
}

}  // namespace Tessaron::QELDesktopSDK
