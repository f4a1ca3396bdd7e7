#pragma once

#include <string>

namespace QEL::PageScripts {

// Defines window.<name>.postMessage in the window, its frames and the top
// window; skips a window that has one already.
std::string bridge_object_script(const std::string& name);
// The keyboard-shortcut policy for a mode page name ("block_all", ...) and a
// list given as script expression (a JSON array text).
std::string keyboard_shortcuts_script(const std::string& mode, const std::string& list);
// Page-drawn context menus ("data-qel-context-menu") and their commands.
std::string web_menu_script();
// No context menu at all.
std::string context_menu_blocker_script();

}  // namespace QEL::PageScripts
