#pragma once

#include "platform/win32/types.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

QEL_EXPORT int Initialize_QelSDKUI();
QEL_EXPORT int Finalize_QelSDKUI();
QEL_EXPORT char* ProcessMessage_QelSDKUI(const char* msg, const char* msgData);
QEL_EXPORT void FreeMessage_QelSDKUI(char* reply);

namespace Tessaron::QELDesktopSDK {
// The module handle recorded by the entry hook, for the resource loader.
HINSTANCE__* GetModuleInstance();
// How long finalisation waits for export calls of other threads to leave
// (1000 ms); after it, their services are left alive. Any thread.
void SetExportCallWaitMs(long long ms);
}  // namespace Tessaron::QELDesktopSDK
