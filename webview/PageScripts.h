#pragma once

#include <string>

// The scripts every web view registers at the start of each document. Pure
// text work: any thread, never fails.

namespace QEL::PageScripts {

// Defines window.<name>.postMessage in the window, its frames and the top
// window; skips a window that has one already. "" for an empty name; the
// name is embedded as a JSON string.
std::string bridge_object_script(const std::string& name);
// The keyboard-shortcut policy for a mode page name ("block_all", ...) and a
// list given as script expression (a JSON array text; "" means "[]").
std::string keyboard_shortcuts_script(const std::string& mode, const std::string& list);
// Page-drawn context menus ("data-qel-context-menu") and their commands;
// reads window._qel_enable_dev_tools, set before it.
std::string web_menu_script();
// No context menu at all.
std::string context_menu_blocker_script();
// The page host object "QelHost.js": QELHost (handleMessageFromUI, log) and
// the console redirected into the host log.
std::string qel_host_script();

}  // namespace QEL::PageScripts
