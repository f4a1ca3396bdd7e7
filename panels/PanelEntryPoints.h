#pragma once

#include "core/host/AssistantPanels.h"

namespace Tessaron::QELDesktopSDK {

// The panels this folder provides; it registers them, its web dialogs, its
// consent dialog and its consent loaders' wait at load (naming it also makes
// a static link keep them).
IAssistantPanels& PanelSubsystemPanels();

}  // namespace Tessaron::QELDesktopSDK
