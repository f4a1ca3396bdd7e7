/*
 * Supplies the scripts that are injected into pages: a posting object, the QELHost request and log
 * layer, the context menu, its blocker and a shortcut filter. Most are fixed texts; the posting
 * object and the shortcut filter are completed with values turned into script literals. The
 * scripts meet only through window globals: QELHost posts through window.qel, and the menu calls
 * QELHost. Flags such as _qel_should_block_reload must be set before the script that reads them at
 * start-up runs. Marks on window keep the menu, blocker and shortcut scripts from adding their
 * listeners twice.
 */
#include "webview/PageScripts.h"

#include <nlohmann/json.hpp>

namespace QEL {

namespace {

// Placeholder of the handler name inside the bridge object script.
constexpr const char* kNameSlot = "__QEL_HANDLER_NAME__";

// Creates window[name] with a postMessage that sends strings as they are and anything else as
// JSON, so {a: 1} arrives as the text {"a":1}. It tries chrome.webview first, then the webkit
// handler of that name, and from a frame without either it tries the top window. A name already
// present in a window is left alone. Child frames and the top window get the object too; those of
// another origin throw on access and are skipped. Failures are swallowed, so the page cannot tell
// that a message was not delivered.
const char* const kBridgeObjectScript = R"JS((function () {
  var name = __QEL_HANDLER_NAME__;
  function postThrough(w, text) {
    if (w.chrome && w.chrome.webview && typeof w.chrome.webview.postMessage === 'function') {
      w.chrome.webview.postMessage(text);
      return true;
    }
    if (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers[name] &&
        typeof w.webkit.messageHandlers[name].postMessage === 'function') {
      w.webkit.messageHandlers[name].postMessage(text);
      return true;
    }
    return false;
  }
  function createBridge(w) {
    if (!w || (name in w)) return;
    w[name] = {
      postMessage: function (message) {
        try {
          var text = typeof message === 'string' ? message : JSON.stringify(message);
          if (postThrough(w, text)) return;
          if (w !== w.top) {
            try { postThrough(w.top, text); } catch (e) { /* another origin */ }
          }
        } catch (e) { /* nothing is thrown to the page */ }
      }
    };
  }
  createBridge(window);
  for (var i = 0; i < window.frames.length; i++) {
    try { createBridge(window.frames[i]); } catch (e) {}
  }
  if (window !== window.top) {
    try { createBridge(window.top); } catch (e) {}
  }
})();
)JS";

// A call with 'foo' posts the target 'QELHost.foo' and waits for a window message whose target is
// 'QELHost.foo.return.' plus the request id. The listener is added before posting, so a quick
// reply is not missed. The promise has no timeout: without a reply, or without window.qel, it
// stays pending. The id is a version 4 UUID; in the fallback a random byte 6 of 0xff becomes 0x4f
// and byte 8 becomes 0xbf. Internal messages use the saved console functions, because the
// redirected ones would send them to the host as well.
const char* const kHostScript = R"JS(var QELHost = (function () {
  var LogLevel = { ERROR: 2, WARN: 3, INFO: 4, DEBUG: 5 };
  function saved(name, fallback) {
    var f = console[name];
    return typeof f === 'function' ? f : fallback;
  }
  function debugOut() { saved('_originalDebug', console.debug).apply(console, arguments); }
  function warnOut() { saved('_originalWarn', console.warn).apply(console, arguments); }
  function errorOut() { saved('_originalError', console.error).apply(console, arguments); }
  function hex(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += (bytes[i] + 0x100).toString(16).slice(1);
    return s;
  }
  // Pages that are not secure contexts (data: addresses, HTML given as
  // text) have no crypto.randomUUID; getRandomValues exists everywhere.
  function newRequestId() {
    var c = window.crypto;
    if (c && typeof c.randomUUID === 'function') {
      try { return c.randomUUID(); } catch (e) {}
    }
    var b = new Uint8Array(16);
    if (c && typeof c.getRandomValues === 'function') {
      c.getRandomValues(b);
    } else {
      for (var i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
    }
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = hex(b);
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }
  function hasPoster() {
    return !!(window.qel && typeof window.qel.postMessage === 'function');
  }
  function argText(a) {
    if (typeof a === 'string') return a;
    // An Error has no own enumerable fields and would print as "{}".
    if (a instanceof Error) return String(a);
    try {
      var s = JSON.stringify(a);
      return s === undefined ? String(a) : s;
    } catch (e) {
      return String(a);
    }
  }
  return {
    LogLevel: LogLevel,
    handleMessageFromUI: function (message, payload) {
      if (payload === undefined) payload = {};
      message = String(message);
      if (message.indexOf('QELHost.') !== 0) message = 'QELHost.' + message;
      var requestId = newRequestId();
      var expected = message + '.return.' + requestId;
      return new Promise(function (resolve) {
        function onMessage(event) {
          var data = event.data;
          if (!data || typeof data !== 'object' || data.target !== expected) return;
          window.removeEventListener('message', onMessage);
          debugOut('QELHost.handleMessageFromUI: Received response from host:', data);
          if (Object.prototype.hasOwnProperty.call(data, 'returnValue')) resolve(data.returnValue);
          else resolve();
        }
        window.addEventListener('message', onMessage);
        var request = { target: message, args: payload, requestId: requestId };
        debugOut('QELHost.handleMessageFromUI', request);
        if (hasPoster()) {
          window.qel.postMessage(JSON.stringify(request));
        } else {
          warnOut('WARN: QELHost.handleMessageFromUI: No qel object found to send message to host', message);
        }
      });
    },
    log: function (logLevel) {
      var args = Array.prototype.slice.call(arguments, 1);
      var text = args.map(argText).join(' ');
      if (text !== '{}' && hasPoster()) {
        try {
          window.qel.postMessage(JSON.stringify({ target: 'QELHost.log', logLevel: logLevel, logMessage: text }));
        } catch (e) {
          errorOut('QELHost.log: Error sending log message to host:', e);
        }
      }
      var out;
      if (logLevel === LogLevel.ERROR) out = saved('_originalError', console.error);
      else if (logLevel === LogLevel.WARN) out = saved('_originalWarn', console.warn);
      else if (logLevel === LogLevel.DEBUG) out = saved('_originalDebug', console.debug);
      else out = saved('_originalLog', console.log);
      out.apply(console, args);
    }
  };
})();
// A second copy in the same document must not save the redirected
// functions as the originals.
if (typeof console._originalLog !== 'function') {
  console._originalLog = console.log;
  console._originalWarn = console.warn;
  console._originalError = console.error;
  console._originalDebug = console.debug;
  console.info = function () { QELHost.log.apply(QELHost, [QELHost.LogLevel.INFO].concat(Array.prototype.slice.call(arguments))); };
  console.log = function () { QELHost.log.apply(QELHost, [QELHost.LogLevel.INFO].concat(Array.prototype.slice.call(arguments))); };
  console.warn = function () { QELHost.log.apply(QELHost, [QELHost.LogLevel.WARN].concat(Array.prototype.slice.call(arguments))); };
  console.error = function () { QELHost.log.apply(QELHost, [QELHost.LogLevel.ERROR].concat(Array.prototype.slice.call(arguments))); };
  console.debug = function () { QELHost.log.apply(QELHost, [QELHost.LogLevel.DEBUG].concat(Array.prototype.slice.call(arguments))); };
}
)JS";

// A right click can change the selection before the menu opens, so the last selection is kept on
// mouseup and keyup, frozen on the right mousedown and restored on contextmenu. In a text field it
// survives only if the click hits the same element and its selectionStart lies within the kept
// range, for example 3 to 8 with both ends included; otherwise it is forgotten. Page selections
// are kept as cloned ranges and set again only when the selected text differs.
const char* const kWebMenuScript = R"JS((function () {
  if (window._qel_web_menu_initialized) return;
  window._qel_web_menu_initialized = true;
  var lastSelection = null;
  var snapshot = null;
  function isTextField(el) {
    return !!el && (el.tagName === 'TEXTAREA' || el.tagName === 'INPUT');
  }
  function fieldSelection(el) {
    try {
      if (typeof el.selectionStart === 'number' && typeof el.selectionEnd === 'number' &&
          el.selectionEnd > el.selectionStart) {
        return { field: true, el: el, start: el.selectionStart, end: el.selectionEnd };
      }
    } catch (e) { /* input types without a text selection */ }
    return null;
  }
  function captureSelection() {
    var active = document.activeElement;
    if (isTextField(active)) {
      var f = fieldSelection(active);
      if (f) return f;
    }
    var sel = window.getSelection ? window.getSelection() : null;
    if (sel && !sel.isCollapsed && sel.rangeCount > 0) {
      var ranges = [];
      for (var i = 0; i < sel.rangeCount; i++) ranges.push(sel.getRangeAt(i).cloneRange());
      return { field: false, ranges: ranges };
    }
    return null;
  }
  document.addEventListener('mouseup', function (e) {
    if (e.button !== 2) lastSelection = captureSelection();
  }, true);
  document.addEventListener('keyup', function () { lastSelection = captureSelection(); }, true);
  document.addEventListener('qel-selection-updated', function (e) {
    if (isTextField(e.target)) {
      var f = fieldSelection(e.target);
      if (f) lastSelection = f;
    }
  }, true);
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 2) return;
    snapshot = null;
    if (!lastSelection) return;
    if (lastSelection.field) {
      var el = lastSelection.el;
      var caret = -1;
      try { caret = el.selectionStart; } catch (err) {}
      if (el === e.target && caret >= lastSelection.start && caret <= lastSelection.end) snapshot = lastSelection;
      else lastSelection = null;
    } else {
      snapshot = lastSelection;
    }
  }, true);
  function restoreSnapshot() {
    var s = snapshot;
    snapshot = null;
    if (!s) return;
    if (s.field) {
      try {
        if (s.el.selectionStart !== s.start || s.el.selectionEnd !== s.end) {
          s.el.focus({ preventScroll: true });
          s.el.setSelectionRange(s.start, s.end);
        }
      } catch (e) {}
      return;
    }
    try {
      var sel = window.getSelection();
      if (sel && sel.toString() !== s.ranges[0].toString()) {
        sel.removeAllRanges();
        for (var i = 0; i < s.ranges.length; i++) sel.addRange(s.ranges[i]);
      }
    } catch (e) {}
  }
  function invoke(id) {
    if (window.QELHost && typeof window.QELHost.handleMessageFromUI === 'function') {
      return window.QELHost.handleMessageFromUI('contextMenuAction', { id: id });
    }
    return Promise.reject(new Error('QELHost not available'));
  }
  document.addEventListener('contextmenu', function (e) {
    e.preventDefault();
    e.stopPropagation();
    restoreSnapshot();
    var start = e.target;
    if (start && start.nodeType !== 1) start = start.parentElement;
    var owner = start && start.closest ? start.closest('[data-qel-context-menu]') : null;
    if (!owner) return;
    var items;
    try { items = JSON.parse(owner.getAttribute('data-qel-context-menu')); } catch (err) { return; }
    if (!Array.isArray(items) || items.length === 0) return;
    items = items.slice();
    if (window._qel_enable_dev_tools === true) items.push('-', 'reload', 'inspect');
    owner.dispatchEvent(new CustomEvent('qel-context-menu', {
      bubbles: true,
      cancelable: true,
      detail: {
        clientX: e.clientX, clientY: e.clientY, pageX: e.pageX, pageY: e.pageY,
        items: items, targetEl: e.target, invoke: invoke
      }
    }));
  }, true);
})();
)JS";

// The listeners run in the capture phase, ahead of the page's own handlers on elements. As the
// window listener stops the event before it reaches the document, the menu script's contextmenu
// listener does not run in a page that has both scripts.
const char* const kBlockerScript = R"JS((function () {
  if (window._qel_context_menu_blocker_initialized) return;
  console.log('QEL WebView: Injecting context menu blocker at document start');
  document.addEventListener('contextmenu', function (e) {
    e.preventDefault();
    e.stopPropagation();
    console.log('QEL WebView: Context menu blocked');
  }, true);
  // The window sees the event before the document does and stops it there,
  // so it also says so.
  window.addEventListener('contextmenu', function (e) {
    e.preventDefault();
    e.stopPropagation();
    console.log('QEL WebView: Context menu blocked');
  }, true);
  if (window._qel_should_block_reload === true) {
    document.addEventListener('keydown', function (e) {
      var key = e.key || '';
      if (key === 'F5' || ((e.ctrlKey || e.metaKey) && key.toLowerCase() === 'r')) {
        e.preventDefault();
        e.stopPropagation();
        console.log('QEL WebView: Reload shortcut blocked');
      }
    }, true);
  }
  window._qel_context_menu_blocker_initialized = true;
  console.log('QEL WebView: Context menu blocker initialized at document start');
})();
)JS";

// The shortcut script is split where its two values go: this part ends inside the assignment to
// mode, so a script expression must follow directly.
const char* const kShortcutsHead = R"JS((function () {
  if (window._qel_keyboard_shortcuts_initialized) return;
  var mode = )JS";

// Starts with the semicolon that ends the mode assignment and stops inside the one to shortcuts.
const char* const kShortcutsMid = R"JS(;
  var shortcuts = )JS";

// A key press is named by its modifiers in the fixed order ctrl, alt, shift, cmd and then the key,
// so Ctrl+Shift+ArrowLeft is 'ctrl+shift+left'; an entry 'shift+ctrl+left' would not match.
// Entries are lowercased first. In blocklist mode keys without ctrl, alt or cmd pass at once
// unless they are function keys, so an entry 'a' or 'shift+tab' has no effect. In allowlist mode
// plain letters are blocked too unless listed. An unknown mode blocks nothing.
const char* const kShortcutsTail = R"JS(;
  console.log('QEL WebView: Keyboard shortcuts mode:', mode);
  console.log('QEL WebView: Shortcuts:', shortcuts);
  if (mode === 'allow_all') {
    console.log('QEL WebView: All shortcuts allowed');
    window._qel_keyboard_shortcuts_initialized = true;
    return;
  }
  var listed = {};
  if (Array.isArray(shortcuts)) {
    for (var i = 0; i < shortcuts.length; i++) {
      if (typeof shortcuts[i] === 'string') listed[shortcuts[i].toLowerCase()] = true;
    }
  }
  var renamed = { ' ': 'space', arrowleft: 'left', arrowright: 'right', arrowup: 'up', arrowdown: 'down' };
  function shortcutName(e) {
    var parts = [];
    if (e.ctrlKey) parts.push('ctrl');
    if (e.altKey) parts.push('alt');
    if (e.shiftKey) parts.push('shift');
    if (e.metaKey) parts.push('cmd');
    var key = (e.key || '').toLowerCase();
    if (Object.prototype.hasOwnProperty.call(renamed, key)) key = renamed[key];
    parts.push(key);
    return parts.join('+');
  }
  function isBlocked(name) {
    if (mode === 'block_all') return true;
    if (mode === 'allowlist') return !listed[name];
    if (mode === 'blocklist') return !!listed[name];
    return false;
  }
  document.addEventListener('keydown', function (e) {
    if (mode === 'blocklist' && !e.ctrlKey && !e.altKey && !e.metaKey && !/^F\d+$/.test(e.key || '')) return;
    var name = shortcutName(e);
    if (isBlocked(name)) {
      e.preventDefault();
      e.stopPropagation();
      console.log('QEL WebView: Blocked shortcut:', name);
    }
  }, true);
  window._qel_keyboard_shortcuts_initialized = true;
  console.log('QEL WebView: Keyboard shortcuts handler initialized');
})();
)JS";

// A single-quoted script string literal.
std::string SingleQuoted(const std::string& text) {
  // Works in one pass, so the backslashes it adds are not escaped again: a'b becomes 'a\'b'. Other
  // bytes, UTF-8 sequences included, are copied unchanged.
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // Written as an escape so that a closing script tag in the text cannot end a script element
      // the result is placed in; the script still reads the same character.
      case '<': out += "\\x3c"; break;
      default: out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

namespace PageScripts {

std::string bridge_object_script(const std::string& name) {
  // Without a name there is no object to create, so the caller gets an empty script.
  if (name.empty()) return {};
  std::string script = kBridgeObjectScript;
  const std::string quoted = nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // Replaces the first occurrence only, so the template must use the slot once and read the
  // variable name everywhere else. If the slot were missing from the template, find would return
  // npos and replace would throw.
  script.replace(script.find(kNameSlot), std::char_traits<char>::length(kNameSlot), quoted);
  return script;
}

// A second copy in one document builds a new QELHost but leaves the console functions as they are,
// since _originalLog is already set. A log text of exactly '{}' is printed to the console but not
// sent to the host.
std::string qel_host_script() { return kHostScript; }

// The native menu is suppressed on every contextmenu event this script receives, but
// qel-context-menu is sent only if the nearest marked ancestor holds a non-empty JSON array. With
// _qel_enable_dev_tools true, ["copy"] becomes copy, -, reload, inspect. The receiver reports a
// choice with detail.invoke(id), which rejects when QELHost is absent.
std::string web_menu_script() { return kWebMenuScript; }

// The reload flag is read once when the script runs; setting it later adds no key listener.
// Lowercasing the key makes Ctrl+Shift+R count as a reload too.
std::string context_menu_blocker_script() { return kBlockerScript; }

// With the mode allowlist and the list ["ctrl+c"] the joined text assigns 'allowlist' to mode and
// that array to shortcuts.
std::string keyboard_shortcuts_script(const std::string& mode, const std::string& list) {
  std::string script = kShortcutsHead;
  script += SingleQuoted(mode);
  script += kShortcutsMid;
  // The list goes in unquoted, so it must already be a script expression such as a JSON array. An
  // empty text would leave the assignment without a value and break the whole script, hence the
  // empty array.
  script += list.empty() ? "[]" : list;
  script += kShortcutsTail;
  return script;
}

}  // namespace PageScripts

}  // namespace QEL
