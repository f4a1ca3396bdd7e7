#pragma once

#include <cstdint>
#include <string>

#include "core/host/WebDialogs.h"
#include "core/runtime/JsonValue.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// The assistant arguments of a dialog: "content" plus the dialogue
// configuration's members (not "_" keys, not "content") and "notitle".
JsonValue BuildAssistantArgs(const std::string& contentUrl, const JsonValue& dialogueConfig);

// The owner of a dialog: the given window when it is one, else the cached
// product main window; none for a splash window.
HWND ChooseDialogParent(HWND given, HWND cachedMain);

// Shows a web dialog on the product's UI thread: 3 for an empty address,
// else Show's or the modeless registry's result (0 shown, 7 not shown).
int QELDisplayWebDialog(const WebDialogRequest& request);
// Shows the dialog the dialog data describes. UI thread.
int DisplayWebDialogUsingQelWebPanel();

}  // namespace Tessaron::QELDesktopSDK
