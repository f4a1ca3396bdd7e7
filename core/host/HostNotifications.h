#pragma once

namespace Tessaron::QELDesktopSDK {

// Installs the host side's notifier for the identity and analytics folders
// (core/runtime/HostNotifier.h): it finds the host message handler and the
// task handler as each call comes, so it stays valid for the process.
// Called when the message handler is made; any thread.
void InstallHostNotifier();

}  // namespace Tessaron::QELDesktopSDK
