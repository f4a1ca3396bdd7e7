#pragma once

#include "core/host/UiEntryPoints.h"

namespace Tessaron::QELDesktopSDK {

// The flows this folder provides (registered at load; naming it also makes a
// static link keep them).
UiEntryPoints& PanelSubsystemEntryPoints();

}  // namespace Tessaron::QELDesktopSDK
