// The page scripts and the bridge in a real browser: key events, right
// clicks, selections, console lines, replies and pushes, frames.

#include "webview/PageScripts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webview/WebViewBridge.h"
#include "webview/testsupport_LivePage.h"
#include "webview/testsupport_PageServer.h"
#include "webview/testsupport_RecordingWebView.h"

namespace {

using qeltest::LivePage;
using Strings = std::vector<std::string>;

// Modifiers of the stand-in's key events.
constexpr int kAlt = 1, kCtrl = 2, kShift = 8;

// A page with a text field that records the keys reaching it, a text area,
// a paragraph and elements with and without a page-drawn menu.
const char* const kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<style>body{font:16px sans-serif;margin:10px} div{margin:6px 0;padding:8px;border:1px solid #888;width:300px}
#drawn{position:absolute;background:#fff;border:1px solid #333;padding:4px 0;display:none;width:auto;min-width:160px;
box-shadow:2px 2px 6px rgba(0,0,0,.25)} #drawn span{display:block;padding:4px 16px} #drawn hr{border:0;
border-top:1px solid #ccc;margin:4px 0}</style></head><body>
<input id="field" value="">
<textarea id="area" rows="2" cols="40">The quick brown fox jumps over the lazy dog</textarea>
<p id="para">Some selectable paragraph text for the document selection.</p>
<div id="menu" data-qel-context-menu='["copy","paste"]'>menu area <span id="inner">inner</span></div>
<div id="empty" data-qel-context-menu='[]'>empty list</div>
<div id="bad" data-qel-context-menu='not json'>bad list</div>
<div id="plain">plain element</div>
<div id="drawn"></div>
<script>
window.__keys = [];
window.__menus = [];
document.getElementById('field').addEventListener('keydown', function (e) { __keys.push(e.key); });
document.addEventListener('qel-context-menu', function (e) {
  __menus.push({ on: e.target.id, target: e.detail.targetEl.id, items: e.detail.items,
                 hasInvoke: typeof e.detail.invoke === 'function' });
  window.__lastMenu = e.detail;
  var d = document.getElementById('drawn');
  d.textContent = '';
  e.detail.items.forEach(function (item) {
    var row = document.createElement(item === '-' ? 'hr' : 'span');
    if (item !== '-') row.textContent = item;
    d.appendChild(row);
  });
  d.style.left = e.detail.pageX + 'px';
  d.style.top = e.detail.pageY + 'px';
  d.style.display = 'block';
});
</script></body></html>)HTML";

// These checks look at the script text alone, so they also run on a machine without a browser
// engine.
TEST(PageScriptTexts, NamesAndModesAreEmbeddedAsLiterals) {
  EXPECT_EQ(QEL::PageScripts::bridge_object_script(""), "");
  const std::string bridge = QEL::PageScripts::bridge_object_script("we'ird\"</script>");
  // The name becomes a double-quoted JSON string: only the inner double quote gains a backslash,
  // while the apostrophe and the closing tag pass through unchanged.
  EXPECT_NE(bridge.find(R"(var name = "we'ird\"</script>";)"), std::string::npos) << bridge.substr(0, 80);
  const std::string keys = QEL::PageScripts::keyboard_shortcuts_script("it's\n", "");
  // The mode goes into a single-quoted literal, so here the apostrophe is escaped, and the real
  // line break must come out as backslash and n because a raw one would end the literal with a
  // syntax error.
  EXPECT_NE(keys.find(R"(var mode = 'it\'s\n';)"), std::string::npos);
  EXPECT_NE(keys.find("var shortcuts = [];"), std::string::npos) << "an empty list is []";
  EXPECT_NE(QEL::PageScripts::keyboard_shortcuts_script("blocklist", R"(["ctrl+w"])").find(R"(var shortcuts = ["ctrl+w"];)"),
            std::string::npos)
      << "the list is used unchanged";
  // rfind with position 0 tests for a prefix. The declaration has to stay at the top level:
  // wrapped in a function like the scripts below, QELHost would be invisible to the page's own
  // calls.
  EXPECT_EQ(QEL::PageScripts::qel_host_script().rfind("var QELHost = ", 0), 0u) << "a global declaration";
  for (const std::string& s : {QEL::PageScripts::web_menu_script(), QEL::PageScripts::context_menu_blocker_script(),
                               QEL::PageScripts::bridge_object_script("qel")})
    EXPECT_EQ(s.rfind("(function () {", 0), 0u) << "one function expression run at once: " << s.substr(0, 40);
}

// A machine without the browser cannot run these.
#define NEED_BROWSER(page) \
  if (!(page).Started()) GTEST_SKIP() << "no browser engine"

class PageScriptsTest : public qeltest::WebViewFixture {
 protected:
  // The mode is always written because WebViewConfig defaults to BLOCK_ALL, which would swallow
  // the key presses of tests that are about something else. Fields not set here keep their
  // defaults.
  static QEL::WebViewConfig Config(std::uint32_t mode, const std::string& list, bool contextMenu = false,
                                   bool devtools = false) {
    QEL::WebViewConfig c;
    c.shortcuts_mode = mode;
    c.shortcuts = list;
    c.context_menu = contextMenu;
    c.devtools = devtools;
    return c;
  }
  // Returns the whole lines in logged order with repeats kept, so comparing the result also checks
  // order and that nothing was reported twice.
  Strings BlockedLines() {
    Strings out;
    for (const auto& [level, line] : log_.Lines())
      if (line.rfind("[JS] QEL WebView: Blocked shortcut: ", 0) == 0) out.push_back(line);
    return out;
  }
  // The policy applies from the document after the first completed one.
  static bool ShowPolicyPage(LivePage& page) { return page.Ready() && page.LoadHtml(kPage) && page.LoadHtml(kPage); }
};

// Every case sends the same eight presses, and each press is expected in exactly one of the two
// lists: seen by the page, or reported as blocked. A new press therefore needs an entry in every
// case.
TEST_F(PageScriptsTest, ShortcutModes) {
  struct Press {
    const char* key;
    int modifiers;
  };
  // The page records the raw key, while the log uses a normalized name: lower case, modifiers
  // first, arrows shortened. So W with kCtrl | kShift is "W" to the page but "ctrl+shift+w" in the
  // log, and ArrowLeft is "left".
  const std::vector<Press> presses = {{"a", 0},       {"A", kShift},     {"w", kCtrl}, {"W", kCtrl | kShift},
                                      {"F5", 0},      {"F4", kAlt},      {"t", kCtrl | kShift}, {"ArrowLeft", 0}};
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::string list;
    Strings reached;  // keys that reached the page's own listener
    Strings blocked;  // names in "Blocked shortcut:" lines
  };
  // Entries match the full combination: "ctrl+w" stops Ctrl+W but lets Ctrl+Shift+W through as
  // "W", and "ctrl+t" does not stop Ctrl+Shift+T. The "[oops" list is pasted in as script, so the
  // policy script fails to parse and blocks nothing.
  const std::vector<Case> cases = {
      {"block_all", 3, "", {}, {"a", "shift+a", "ctrl+w", "ctrl+shift+w", "f5", "alt+f4", "ctrl+shift+t", "left"}},
      {"allowlist empty", 1, "[]", {}, {"a", "shift+a", "ctrl+w", "ctrl+shift+w", "f5", "alt+f4", "ctrl+shift+t", "left"}},
      {"allowlist with entries", 1, R"(["a", "ctrl+shift+t", "left"])", {"a", "t", "ArrowLeft"},
       {"shift+a", "ctrl+w", "ctrl+shift+w", "f5", "alt+f4"}},
      {"blocklist", 2, R"(["alt+f4", "ctrl+w", "ctrl+n", "ctrl+t"])", {"a", "A", "W", "F5", "t", "ArrowLeft"},
       {"ctrl+w", "alt+f4"}},
      {"blocklist names modifiers in order", 2, R"(["shift+ctrl+t", "ctrl+shift+t"])",
       {"a", "A", "w", "W", "F5", "F4", "ArrowLeft"}, {"ctrl+shift+t"}},
      {"allow_all", 0, R"(["a"])", {"a", "A", "w", "W", "F5", "F4", "t", "ArrowLeft"}, {}},
      {"unknown mode", 7, "", {"a", "A", "w", "W", "F5", "F4", "t", "ArrowLeft"}, {}},
      {"list that is not a script expression", 2, "[oops", {"a", "A", "w", "W", "F5", "F4", "t", "ArrowLeft"}, {}},
  };
  for (const Case& c : cases) {
    // The log outlives the page of one case, and the blocked lines are compared as a complete
    // list, so lines of the previous case must go first.
    log_.Clear();
    LivePage page(Config(c.mode, c.list));
    // The macro skips by returning from the enclosing function, so it belongs directly in the test
    // body, ahead of the first use of the page.
    NEED_BROWSER(page);
    ASSERT_TRUE(ShowPolicyPage(page)) << c.name;
    // The listener that fills __keys sits on the field, so without the focus this click gives,
    // even allowed keys would go unrecorded.
    ASSERT_TRUE(page.Click("field")) << c.name;
    for (const Press& p : presses) ASSERT_TRUE(page.Key(p.key, p.modifiers)) << c.name << " " << p.key;
    // The last press is the marker that every earlier one was handled.
    ASSERT_TRUE(page.Eval("document.title='done'") != "<failed>");
    // Builds the exact text JSON.stringify produces, without spaces: a and t give ["a","t"], and
    // no keys give []. Nothing is escaped, which holds as long as no key contains a quote or
    // backslash.
    std::string want = "[";
    for (size_t i = 0; i < c.reached.size(); ++i) want += (i ? ",\"" : "\"") + c.reached[i] + "\"";
    want += "]";
    EXPECT_TRUE(page.WaitForValue("JSON.stringify(__keys)", want)) << c.name << ": " << page.LastValue();
    Strings want_blocked;
    for (const std::string& name : c.blocked) want_blocked.push_back("[JS] QEL WebView: Blocked shortcut: " + name);
    // The two checks complete each other. With nothing expected to reach the page, [] matches from
    // the start and these log lines show that the presses were handled; with nothing blocked, the
    // recorded keys show it.
    EXPECT_TRUE(qeltest::WaitFor([&] { return BlockedLines() == want_blocked; })) << c.name << "\n" << log_.All();
  }
}

// One page goes through both states: the first loaded document takes typing freely, and the same
// document after a reload is under the policy.
TEST_F(PageScriptsTest, BlockAllKeepsTypingOutOfFieldsAndTheFirstDocumentIsFree) {
  LivePage page(Config(3, ""));
  NEED_BROWSER(page);
  ASSERT_TRUE(page.Ready());
  ASSERT_TRUE(page.LoadHtml(kPage));
  ASSERT_TRUE(page.Click("field"));
  ASSERT_TRUE(page.Key("a") && page.Key("b"));
  EXPECT_TRUE(page.WaitForValue("document.getElementById('field').value", "ab")) << "no policy before a completed navigation";
  // The reload creates a new document, so __keys starts empty again and the policy is now in
  // force. The focus is lost as well, hence the second click.
  ASSERT_TRUE(page.Reload());
  ASSERT_TRUE(page.Click("field"));
  ASSERT_TRUE(page.Key("c") && page.Key("D", kShift) && page.Key("Enter"));
  // Waiting for all three reports comes first; reading the field earlier could find it empty
  // merely because the keys had not been handled yet.
  ASSERT_TRUE(qeltest::WaitFor([&] { return BlockedLines().size() == 3; })) << log_.All();
  // Both the field's text and the listener's record are read in one script, so an empty pair shows
  // that the keys were stopped before the listener as well as before the input.
  EXPECT_EQ(page.Eval("JSON.stringify([document.getElementById('field').value, __keys])"), "[\"\",[]]");
  page.Screenshot("keyboard-block-all");
}

TEST_F(PageScriptsTest, PageDrawnContextMenu) {
  struct Case {
    const char* name;
    bool devtools;
    const char* element;
    std::string menus;  // JSON of what the page received
  };
  // The event fires on the element that carries the list, while the detail names the element under
  // the pointer, hence "menu" and "inner" in the second case. The last three cases have dev tools
  // on to show that reload and inspect extend a listed menu but never create one.
  const std::vector<Case> cases = {
      {"listed items", false, "menu", R"([{"on":"menu","target":"menu","items":["copy","paste"],"hasInvoke":true}])"},
      {"inside a listed element", false, "inner", R"([{"on":"menu","target":"inner","items":["copy","paste"],"hasInvoke":true}])"},
      {"dev tools add reload and inspect", true, "menu",
       R"([{"on":"menu","target":"menu","items":["copy","paste","-","reload","inspect"],"hasInvoke":true}])"},
      {"empty list", true, "empty", "[]"},
      {"list that is not JSON", true, "bad", "[]"},
      {"no list", true, "plain", "[]"},
  };
  for (const Case& c : cases) {
    LivePage page(Config(0, "", true, c.devtools));
    NEED_BROWSER(page);
    ASSERT_TRUE(page.Ready() && page.LoadHtml(kPage)) << c.name;
    // For half of the cases nothing visible follows this click, so there is nothing to wait for
    // here; the next click serves as the marker.
    ASSERT_TRUE(page.RightClick(c.element)) << c.name;
    // A right click that surely shows a menu, so the one before was handled.
    ASSERT_TRUE(page.RightClick("menu")) << c.name;
    // The record the second click must leave. It depends on the dev tools setting of the case, not
    // on the element clicked first.
    std::string marker = std::string(R"({"on":"menu","target":"menu","items":["copy","paste")") +
                         (c.devtools ? R"(,"-","reload","inspect")" : "") + R"(],"hasInvoke":true})";
    // Splices the marker into the expected array: a non-empty list loses its closing bracket and
    // gains a comma, the marker and a new bracket, so [A] becomes [A,M], while [] becomes [M].
    std::string want = c.menus == "[]" ? "[" + marker + "]" : c.menus.substr(0, c.menus.size() - 1) + "," + marker + "]";
    // The whole array is compared, so a menu wrongly shown for the first click would appear as an
    // extra entry ahead of the marker.
    EXPECT_TRUE(page.WaitForValue("JSON.stringify(__menus)", want)) << c.name << ": " << page.LastValue();
    if (std::string(c.name) == "dev tools add reload and inspect") page.Screenshot("context-menu-drawn");
  }
}

TEST_F(PageScriptsTest, MenuCommandsGoThroughTheBridge) {
  struct Case {
    const char* name;
    bool devtools;
    const char* id;
    std::string answer;
  };
  // Inspect depends on the dev tools setting, whereas select_all works without it. An id outside
  // the known commands is answered with an error value even when dev tools are on, so the promise
  // still resolves.
  const std::vector<Case> cases = {
      {"inspect without dev tools", false, "inspect", R"({"ok":false,"error":"devtools disabled"})"},
      {"inspect with dev tools", true, "inspect", R"({"ok":true})"},
      {"unknown id", true, "bold", R"({"ok":false,"error":"unknown id"})"},
      {"select all", false, "select_all", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    LivePage page(Config(0, "", true, c.devtools));
    NEED_BROWSER(page);
    ASSERT_TRUE(page.Ready() && page.LoadHtml(kPage)) << c.name;
    ASSERT_TRUE(page.RightClick("menu")) << c.name;
    // The page's listener stores the event detail only once the click has been handled; calling
    // invoke before that would fail on an undefined object.
    ASSERT_TRUE(page.WaitForValue("String(!!window.__lastMenu)", "true")) << c.name;
    // The script only starts the request. Its answer arrives later through the promise, so it is
    // parked in a global that the next line polls.
    page.Eval(std::string("window.__lastMenu.invoke('") + c.id + "').then(function (v) { window.__answer = v; })");
    EXPECT_TRUE(page.WaitForValue("JSON.stringify(window.__answer)", c.answer)) << c.name << ": " << page.LastValue();
  }
}

TEST_F(PageScriptsTest, WithoutTheHostObjectInvokeRejects) {
  // The factory ignores the view it is offered and builds the bridge on null, which leaves this
  // page without a connected host object.
  LivePage page(Config(0, "", true, false), [](QEL::WebView*) { return std::make_unique<QEL::WebViewBridge>(nullptr); });
  NEED_BROWSER(page);
  ASSERT_TRUE(page.ReadyUnconnected() && page.LoadHtml(kPage));
  ASSERT_TRUE(page.RightClick("menu"));
  ASSERT_TRUE(page.WaitForValue("String(!!window.__lastMenu)", "true"));
  // "copy" is one of the listed items, so the rejection can only stem from the absent host and not
  // from an unknown id.
  page.Eval("window.__lastMenu.invoke('copy').catch(function (e) { window.__why = e.message; })");
  EXPECT_TRUE(page.WaitForValue("window.__why", "QELHost not available")) << page.LastValue();
}

TEST_F(PageScriptsTest, TheBlockerShowsNoMenuAndLogs) {
  // Dev tools are on while the context menu is off: the setting that extends a page-drawn menu
  // must not bring one back here.
  LivePage page(Config(0, "", false, true));
  NEED_BROWSER(page);
  ASSERT_TRUE(page.Ready() && page.LoadHtml(kPage));
  ASSERT_TRUE(page.RightClick("menu"));
  // The logged line proves that the click was handled, which gives the empty __menus below its
  // meaning.
  EXPECT_TRUE(qeltest::WaitFor([&] { return log_.Count("[JS] QEL WebView: Context menu blocked") == 1; })) << log_.All();
  EXPECT_EQ(page.Eval("JSON.stringify(__menus)"), "[]");
  // Each of the two menu scripts leaves its own flag, so this pair shows that the blocker ran and
  // the web menu script did not.
  EXPECT_EQ(page.Eval("String(window._qel_context_menu_blocker_initialized)"), "true");
  EXPECT_EQ(page.Eval("String(!!window._qel_web_menu_initialized)"), "false");
}

TEST_F(PageScriptsTest, TheBlockerBlocksReloadKeysOnlyWhenAskedFirst) {
  for (bool asked : {false, true}) {
    log_.Clear();
    // The flag must stand before the blocker runs: a script stored before
    // the browser exists is registered ahead of it.
    LivePage page(Config(0, ""), nullptr, [asked](QEL::WebView& v) {
      // A DOCUMENT_START script runs again in every later document, so the flag also stands in the
      // page loaded below.
      if (asked) v.inject_javascript("window._qel_should_block_reload = true;", QEL::InjectAt::DOCUMENT_START);
    });
    NEED_BROWSER(page);
    ASSERT_TRUE(page.Ready());
    ASSERT_TRUE(page.LoadHtml(kPage));
    ASSERT_TRUE(page.Click("field"));
    // The baseline is taken after the page has loaded and before the first reload key, so any
    // higher count comes from the keys.
    const int loads = page.Loads();
    ASSERT_TRUE(page.Key("r", kCtrl));
    ASSERT_TRUE(page.Key("F5"));
    // This ordinary key is never blocked. Its arrival tells that the two reload keys before it
    // were dealt with.
    ASSERT_TRUE(page.Key("x"));
    if (asked) {
      EXPECT_TRUE(page.WaitForValue("JSON.stringify(__keys)", R"(["x"])")) << page.LastValue();
      EXPECT_TRUE(qeltest::WaitFor([&] { return log_.Count("[JS] QEL WebView: Reload shortcut blocked") == 2; }))
          << log_.All();
      EXPECT_EQ(page.Loads(), loads);
    } else {
      // The keys pass: the page sees them, or the browser reloads on them.
      EXPECT_TRUE(qeltest::WaitFor([&] {
        // A reload throws away the old document together with its __keys, so the three recorded
        // keys can only be expected when no new load took place.
        return page.Loads() > loads || page.Eval("JSON.stringify(__keys)") == R"(["r","F5","x"])";
      })) << page.Eval("JSON.stringify(__keys)");
      EXPECT_EQ(log_.Count("Reload shortcut blocked"), 0);
    }
  }
}

TEST_F(PageScriptsTest, ARightClickKeepsTheSelection) {
  // The web menu is enabled here, since the selection is tested together with page-drawn menus.
  LivePage page(Config(0, "", true, false));
  NEED_BROWSER(page);
  ASSERT_TRUE(page.Ready() && page.LoadHtml(kPage));
  // A text-field selection made by program and announced by the page.
  page.Eval("var a=document.getElementById('area');a.focus();a.setSelectionRange(4,9);"
            "a.dispatchEvent(new Event('qel-selection-updated',{bubbles:true}));");
  // Offsets 4 to 9 of the text area cover "quick". A right click may collapse or move a selection,
  // so the same pair has to be there afterwards.
  ASSERT_TRUE(page.RightClick("area"));
  EXPECT_TRUE(page.WaitForValue("(function(){var a=document.getElementById('area');return a.selectionStart+','+a.selectionEnd;})()",
                                "4,9"))
      << page.LastValue();
  // A document selection, seen when a key is released.
  page.Eval("document.activeElement.blur();var r=document.createRange();var t=document.getElementById('para').firstChild;"
            "r.setStart(t,5);r.setEnd(t,15);getSelection().removeAllRanges();getSelection().addRange(r);");
  // Releasing Shift announces the selection without typing anything. Offsets 5 to 15 of the
  // paragraph cover "selectable".
  ASSERT_TRUE(page.Key("Shift"));
  // The click lands outside the paragraph, the place where a browser would otherwise be likely to
  // drop the document selection.
  ASSERT_TRUE(page.RightClick("menu"));
  EXPECT_TRUE(page.WaitForValue("getSelection().toString()", "selectable")) << page.LastValue();
  page.Screenshot("context-menu-selection");
}

TEST_F(PageScriptsTest, ConsoleLinesReachTheLog) {
  LivePage page(Config(0, ""));
  NEED_BROWSER(page);
  ASSERT_TRUE(page.Ready() && page.LoadHtml(kPage));
  page.Eval("console.log('hello', {a: 1}, 2); console.warn('careful'); console.error(new Error('boom'));"
            "console.debug('details'); console.info('fyi'); console.log({}); console.log('last');");
  // "last" is written after all the others, so once it is in the log the counts below are final,
  // including the one that expects no line.
  ASSERT_TRUE(qeltest::WaitFor([&] { return log_.Count("[JS] last") == 1; })) << log_.All();
  // Arguments are joined by single spaces and objects are written as JSON. The second argument is
  // the level, numbered as in LogLevel: log and info give 4, warn 3, error 2, debug 5.
  EXPECT_EQ(log_.Count("[JS] hello {\"a\":1} 2", 4), 1) << log_.All();
  EXPECT_EQ(log_.Count("[JS] careful", 3), 1);
  EXPECT_EQ(log_.Count("[JS] Error: boom", 2), 1);
  EXPECT_EQ(log_.Count("[JS] details", 5), 1);
  EXPECT_EQ(log_.Count("[JS] fyi", 4), 1);
  // A line consisting of nothing but an empty object is dropped.
  EXPECT_EQ(log_.Count("[JS] {}"), 0);
  // The operands join into one text: two typeof results of "function" and the number 3, which ties
  // the page's WARN to the value of LogLevel::WARN.
  EXPECT_EQ(page.Eval("typeof console._originalLog + typeof QELHost.log + QELHost.LogLevel.WARN"), "functionfunction3");
}

// A panel's bridge: "later" is answered from a worker thread, "token" at
// once, everything else by the base.
class WorkerBridge : public QEL::WebViewBridge {
 public:
  using WebViewBridge::WebViewBridge;
  // The workers use this object through the captured pointer, so they must finish before the
  // members and the base are destroyed. Destroying a thread that was not joined would also
  // terminate the process.
  ~WorkerBridge() override {
    for (auto& t : workers_) t.join();
  }
  // Atomic so that a test can poll it regardless of which thread handles the message.
  std::atomic<int> tokenCalls{0};
  // The return value tells how the answer travels: 0 means the response text is filled in now, 1
  // means it follows through sendResponse.
  int handleMessageFromUI(const std::string& name, const std::string& args, std::string& response) override {
    if (name == "later") {
      // Both values describe the request being handled, and the worker runs on after this call
      // returns, so they are fetched here and captured by value.
      std::string target = GetCurrentTarget(), id = GetCurrentRequestId();
      // The arguments are JSON text already and are pasted in unquoted: {"q":"x"} becomes
      // {"echo":{"q":"x"},"n":42}.
      workers_.emplace_back([this, target, id, args] { sendResponse(target, id, "{\"echo\":" + args + ",\"n\":42}"); });
      return 1;
    }
    if (name == "token") {
      ++tokenCalls;
      response = R"({"access_token":"tok-123"})";
      return 0;
    }
    return WebViewBridge::handleMessageFromUI(name, args, response);
  }

 private:
  // Grows by one thread per "later" request; finished threads stay until the destructor joins
  // them.
  std::vector<std::thread> workers_;
};

LivePage::BridgeFactory Worker() {
  return [](QEL::WebView* v) { return std::make_unique<WorkerBridge>(v); };
}

TEST_F(PageScriptsTest, PromisesResolveWithTheirReturnValue) {
  LivePage page(Config(0, ""), Worker());
  NEED_BROWSER(page);
  ASSERT_TRUE(page.Ready() && page.LoadHtml(kPage));
  // Browsers offer randomUUID only in secure contexts, so on such a page the host script has to
  // get its request ids without it.
  EXPECT_EQ(page.Eval("String(window.isSecureContext) + ' ' + typeof crypto.randomUUID"), "false undefined")
      << "HTML given as text is no secure context";
  page.Eval("QELHost.handleMessageFromUI('later', {q: 'x'}).then(function (v) { window.__later = v; });"
            "QELHost.handleMessageFromUI('QELHost.nothing').then(function (v) { window.__unhandled = v; },"
            "  function () { window.__unhandled = 'rejected'; });");
  EXPECT_TRUE(page.WaitForValue("JSON.stringify(window.__later)", R"({"echo":{"q":"x"},"n":42})")) << page.LastValue();
  // An unhandled message resolves the promise with an error object; a rejection would leave
  // "rejected" here. The reported name has lost its "QELHost." prefix.
  EXPECT_TRUE(page.WaitForValue("JSON.stringify(window.__unhandled)", R"({"error":"Unhandled message: nothing"})"))
      << page.LastValue();
  EXPECT_EQ(log_.Count("WebViewBridge::handleMessageFromUI - Unhandled message: nothing", 3), 1);
}

TEST_F(PageScriptsTest, PushesReachTheSendMessageToUIOfThePage) {
  LivePage page(Config(0, ""));
  NEED_BROWSER(page);
  ASSERT_TRUE(page.Ready() && page.LoadHtml(kPage));
  // The receiver has to be in place before the pushes start, and it keeps them in arrival order.
  page.Eval("window.QEL = { sendMessageToUI: function (n, p) { (window.__pushes = window.__pushes || []).push([n, p]); } };");
  // The pushes come from a thread of their own, as native code may send them outside the page's
  // thread.
  std::thread pusher([&] {
    EXPECT_EQ(page.bridge().sendMessageToUI("userconsent", R"({"optIn":true})"), 0);
    EXPECT_EQ(page.bridge().sendMessageToUI("update", ""), 0);
    EXPECT_EQ(page.bridge().sendMessageToUI("broken", "{oops"), -1);
  });
  pusher.join();
  // Exactly two entries: the empty payload arrives as null, and the malformed one was refused with
  // -1 and never reached the page.
  EXPECT_TRUE(page.WaitForValue("JSON.stringify(window.__pushes)", R"([["userconsent",{"optIn":true}],["update",null]])"))
      << page.LastValue();
}

TEST_F(PageScriptsTest, FramesOfAnotherOriginReachNothing) {
  // Two servers give two origins, one for the panel and one for the frame that must not be served.
  qeltest::PageServer owner, foreign;
  ASSERT_TRUE(owner.ok() && foreign.ok());
  // The foreign frame tries both ways to the host and tells its parent how far it got.
  foreign.Add("/frame",
              "<!doctype html><p>other origin frame</p><script>var how = 'none';"
              "var ask = JSON.stringify({target: 'QELHost.token', args: {}, requestId: 'x'});"
              "try { if (window.qel) { qel.postMessage(ask); how = 'qel'; }"
              "      else { top.chrome.webview.postMessage(ask); how = 'top'; } } catch (e) { how = 'blocked'; }"
              "parent.postMessage('frame:' + how, '*');</script>");
  owner.Add("/same", "<!doctype html><p>same origin frame</p>");
  owner.Add("/panel", "<!doctype html><script>window.__frames = [];"
                      "addEventListener('message', function (e) { if (typeof e.data === 'string') __frames.push(e.data); });"
                      "</script><iframe id='same' src='/same'></iframe><iframe id='other' src='" +
                          foreign.Url("/frame") + "'></iframe>");
  LivePage page(Config(0, ""), Worker());
  NEED_BROWSER(page);
  // Loaded by address rather than as text, so that the panel has an origin for its frames to share
  // or differ from.
  ASSERT_TRUE(page.Ready() && page.LoadUrl(owner.Url("/panel")));
  ASSERT_TRUE(page.WaitForValue("String(__frames.length)", "1")) << page.LastValue();
  const std::string how = page.Eval("__frames[0]");
  // "qel" means the frame had a bridge object of its own, "blocked" that touching the top window
  // threw. Both are acceptable because the token count below decides; "top" would mean that the
  // frame got through to the top window's channel.
  EXPECT_TRUE(how == "frame:qel" || how == "frame:blocked") << how << ": a foreign frame cannot post through the top";
  // A request of the owner's document after it: once it is handled, the
  // frame's would have been too.
  page.Eval("QELHost.handleMessageFromUI('token').then(function (v) { window.__token = v; });");
  EXPECT_TRUE(page.WaitForValue("JSON.stringify(window.__token)", R"({"access_token":"tok-123"})")) << page.LastValue();
  // The one call is the owner's own request, so the frame's request did not reach the panel's
  // handler.
  EXPECT_EQ(page.bridgeAs<WorkerBridge>().tokenCalls.load(), 1);
  EXPECT_EQ(log_.All().find("tok-123"), std::string::npos) << "replies are logged masked";

  // A frame of the owner's own origin has the bridge object; it speaks
  // through the top document, which it can script anyway.
  ASSERT_TRUE(page.WaitForValue("document.getElementById('same').contentDocument.readyState", "complete"));
  EXPECT_EQ(page.Eval("typeof document.getElementById('same').contentWindow.qel.postMessage"), "function");
  // No promise waits for the id "f1", so the test watches the handler's counter instead of a
  // reply: one earlier call plus this one makes 2.
  page.Eval("document.getElementById('same').contentWindow.qel.postMessage("
            "JSON.stringify({target: 'QELHost.token', args: {}, requestId: 'f1'}));");
  EXPECT_TRUE(qeltest::WaitFor([&] { return page.bridgeAs<WorkerBridge>().tokenCalls.load() == 2; }));
  page.Screenshot("frames");
}

TEST_F(PageScriptsTest, OnlyTheOwnersOriginGetsAToken) {
  qeltest::PageServer owner, foreign;
  ASSERT_TRUE(owner.ok() && foreign.ok());
  // Every page asks for the token by itself while loading, so each document visited accounts for
  // one request.
  const char* ask = "<!doctype html><p>page</p><script>QELHost.handleMessageFromUI('token').then("
                    "function (v) { window.__token = v; });</script>";
  owner.Add("/panel", ask);
  owner.Add("/second", ask);
  foreign.Add("/landing", ask);
  struct Case {
    const char* name;
    std::string next;  // where the owner's page sends itself; "" stays
    std::string token;
    int handled;  // requests that reached the panel's bridge
  };
  // The panel asks once before it moves on. A second page of the same origin makes that 2; the
  // foreign page's request is refused before the panel's handler, so the count stays at 1 and the
  // answer is the error.
  const std::vector<Case> cases = {
      {"the owner's page", "", R"({"access_token":"tok-123"})", 1},
      {"a page of the same origin", owner.Url("/second"), R"({"access_token":"tok-123"})", 2},
      {"a page of another origin", foreign.Url("/landing"), R"({"error":"Unhandled message: token"})", 1},
  };
  for (const Case& c : cases) {
    log_.Clear();
    LivePage page(Config(0, ""), Worker());
    NEED_BROWSER(page);
    ASSERT_TRUE(page.Ready() && page.LoadUrl(owner.Url("/panel"))) << c.name;
    if (!c.next.empty()) {
      // Read before the script changes the address, otherwise a fast navigation could already be
      // included and the wait would never end.
      const int loads = page.Loads();
      page.Eval("location.href = '" + c.next + "';");
      ASSERT_TRUE(page.WaitForLoads(loads + 1)) << c.name;
    }
    // __token belongs to the document now shown, so after a move this is the new page's answer and
    // not one left over from the panel.
    EXPECT_TRUE(page.WaitForValue("JSON.stringify(window.__token)", c.token)) << c.name << ": " << page.LastValue();
    // The expected answer decides whether a refusal must be logged: exactly one warning for the
    // foreign page and none for the other two.
    const bool refused = c.token.find("error") != std::string::npos;
    EXPECT_TRUE(qeltest::WaitFor([&] { return page.bridgeAs<WorkerBridge>().tokenCalls.load() == c.handled; })) << c.name;
    EXPECT_EQ(log_.Count("from a document its owner did not open", 3), refused ? 1 : 0) << c.name << "\n" << log_.All();
  }
}

}  // namespace
