/*
 * Checks how an automation configuration file leads to a loaded library, a driver and forwarded
 * page messages. The first two tests cover the pure text functions. The others put a configuration
 * and a copied double library into a folder and then build a view from that path. Constructing the
 * view loads the library, and initialize_automation_if_needed creates the driver, so the files
 * must be in place before the view exists. Results are read from the log and from the double's own
 * record of calls. The settings tests put the global setting in front of that path, the last one
 * with a real page.
 */
#include "webview/AutomationHook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"
#include "webview/WebViewBridge.h"
#include "webview/testsupport_LivePage.h"
#include "webview/testsupport_RecordingWebView.h"

namespace {

namespace fs = std::filesystem;
using qeltest::RecordingWebView;
using Strings = std::vector<std::string>;

TEST(AutomationConfigText, KeysAreFoundByTextSearch) {
  struct Case {
    const char* name;
    std::string text;
    std::string dll;
    bool enabled;
  };
  // Only the start of the value is compared: trueish counts as true, while the quoted "true"
  // begins with a quote and counts as false. A key with no value after it leaves the field at its
  // default, so "enabled" stays true and an unclosed dll_path stays empty.
  const std::vector<Case> cases = {
      {"usual file", R"({"dll_path": "./automation.dll", "enabled": true})", "./automation.dll", true},
      {"disabled", R"({"dll_path": "a.dll", "enabled": false})", "a.dll", false},
      {"enabled as a quoted text is not true", R"({"dll_path": "a.dll", "enabled": "true"})", "a.dll", false},
      {"no enabled key", R"({"dll_path": "a.dll"})", "a.dll", true},
      {"white space before the value", "{\"enabled\":\n\t  true, \"dll_path\":\"b\"}", "b", true},
      {"enabled key without a value", R"({"dll_path": "a.dll", "enabled")", "a.dll", true},
      {"not JSON at all", "\"dll_path\" : \"x.so\" garbage \"enabled\": trueish", "x.so", true},
      {"no escapes are read", R"({"dll_path": "C:\\tools\\a.dll"})", "C:\\\\tools\\\\a.dll", true},
      {"no dll_path", R"({"enabled": true})", "", true},
      {"dll_path without a closing quote", R"({"dll_path": "a.dll)", "", true},
      {"empty file", "", "", true},
  };
  for (const Case& c : cases) {
    QEL::AutomationConfig config = QEL::parse_automation_config(c.text);
    EXPECT_EQ(config.dll_path, c.dll) << c.name;
    EXPECT_EQ(config.enabled, c.enabled) << c.name;
  }
}

TEST(AutomationConfigText, TheLibraryLiesBesideTheConfigurationFile) {
  struct Case {
    const char* config;
    const char* dll;
    const char* expected;
  };
  // The folder is joined with "/" even when it was cut at a backslash, so C:\cfg\auto.json and
  // .\a.dll give C:\cfg/a.dll. Only a leading "./" or ".\" is dropped: .hidden.so keeps its dot
  // and ../lib is not folded. A drive letter counts as absolute beside a Unix path too, and a
  // configuration path without a folder gives ".".
  const std::vector<Case> cases = {
      {"C:\\cfg\\auto.json", "./tools/a.dll", "C:\\cfg/tools/a.dll"},
      {"C:\\cfg\\auto.json", ".\\a.dll", "C:\\cfg/a.dll"},
      {"/etc/qel/auto.json", "./a.so", "/etc/qel/a.so"},
      {"/etc/qel/auto.json", ".hidden.so", "/etc/qel/.hidden.so"},
      {"/etc/qel/auto.json", "../lib/a.so", "/etc/qel/../lib/a.so"},
      {"/etc/qel/auto.json", "a.so", "/etc/qel/a.so"},
      {"/etc/qel/auto.json", "sub/a.so", "/etc/qel/sub/a.so"},
      {"/etc/qel/auto.json", "/opt/a.so", "/opt/a.so"},
      {"/etc/qel/auto.json", "D:\\a.dll", "D:\\a.dll"},
      {"auto.json", "a.so", "./a.so"},
      {"auto.json", "./a.so", "./a.so"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QEL::resolve_automation_library_path(c.config, c.dll), c.expected) << c.config << " + " << c.dll;
}

class AutomationHookTest : public qeltest::WebViewFixture {
 protected:

  // A loaded library is found again by its path: each case gets its own folder.
  std::string sub_ = "automation";
  // Reads sub_ on each call, so changing sub_ moves the configuration and the doubles together. A
  // case must set it before it installs or writes anything.
  std::string Folder() { return root_.str() + "/" + sub_; }
  std::string ConfigPath() { return Folder() + "/auto.json"; }

  // Copies a double into the test's folder: each copy is its own library
  // with its own record, as the view never unloads it.
  std::string InstallDouble(const std::string& variant) {
    // Both writers create the folder because either may run first; an existing folder is no error.
    fs::create_directories(Folder());
    const std::string name = "lib" + variant + ".so";
    fs::copy_file(std::string(QEL_AUTOMATION_DOUBLES_DIR) + "/" + name, Folder() + "/" + name,
                  fs::copy_options::overwrite_existing);
    return Folder() + "/" + name;
  }
  // The text is written as given. Keys beyond dll_path and enabled, such as scripts, handler and
  // driver, are meant for the double, which gets the path of this file when its driver is created.
  void WriteConfig(const std::string& text) {
    fs::create_directories(Folder());
    qeltest::WriteFile(ConfigPath(), text);
  }
  QEL::WebViewConfig ViewConfig() {
    QEL::WebViewConfig config;
    config.automation_config_path = ConfigPath();
    return config;
  }

  // The double's test controls, from the copy the view loaded.
  template <typename Fn>
  Fn Control(const std::string& library, const char* name) {
    // Loading a path that is already loaded yields the same module, so the controls act on the
    // very copy the view uses. The expectation does not stop the test, because a fatal assertion
    // cannot be used in a function that returns a value.
    HMODULE m = LoadLibraryW(Tessaron::QELDesktopSDK::Utf8ToWideString(library).c_str());
    EXPECT_NE(m, nullptr) << library;
    // The cast is unchecked, so Fn must match the export's real signature. A missing export gives
    // null as well, which callers have to test before calling.
    return m ? reinterpret_cast<Fn>(GetProcAddress(m, name)) : nullptr;
  }
  // Returns the record as one line per call, for example "create ..." and then "load". An empty
  // text means either no calls or no such export.
  std::string Calls(const std::string& library) {
    auto calls = Control<const char* (*)()>(library, "qelAutomationTestCalls");
    return calls ? calls() : "";
  }
};

TEST_F(AutomationHookTest, WithoutAPathNothingIsOpenedOrLogged) {
  RecordingWebView view;
  view.initialize_automation_if_needed();
  EXPECT_FALSE(view.handle_automation_message("{}"));
  // The first letter is left out so that both "Automation" and "automation" are counted.
  EXPECT_EQ(log_.Count("utomation"), 0) << log_.All();
}

TEST_F(AutomationHookTest, ConfigurationsThatLoadNothing) {
  struct Case {
    const char* name;
    std::string config;  // "" writes no file
    // 2 is an error and 4 is information, as the tags in the expected lines show; the path line
    // checked in the loop is a warning, 3.
    int level;
    std::string line;
  };
  // The two disabled cases name a library that is not in their folder, so an attempt to load it
  // would log an error instead of the expected line. In "not a library" the path resolves to the
  // configuration file itself, which exists but cannot be loaded.
  const std::vector<Case> cases = {
      {"missing file", "", 4, "QEL::WebViewBase::try_load_automation_dll - [INFO] Automation config not found: "},
      {"disabled", R"({"dll_path": "./libQelAutomation.so", "enabled": false})", 4, "[INFO] Automation is disabled in config"},
      {"enabled in quotes", R"({"dll_path": "./libQelAutomation.so", "enabled": "true"})", 4,
       "[INFO] Automation is disabled in config"},
      {"no dll_path", R"({"enabled": true})", 2, "[ERROR] No dll_path specified in automation config"},
      {"missing library", R"({"dll_path": "./libNothingHere.so"})", 2, "[ERROR] Failed to load automation DLL: "},
      {"not a library", R"({"dll_path": "auto.json"})", 2, "[ERROR] Failed to load automation DLL: "},
      // A bare name is looked up in the configuration's folder only, never
      // on the search path where the system would find it.
      {"bare name of a system library", R"({"dll_path": "libc.so.6"})", 2, "[ERROR] Failed to load automation DLL: "},
      {"library without LoadAllScripts", R"({"dll_path": "./libQelAutomationNoScripts.so"})", 2,
       "[ERROR] Automation DLL missing required functions"},
  };
  for (const Case& c : cases) {
    // Must come first, as the install and write steps below build their paths from it.
    sub_ = c.name;
    InstallDouble("QelAutomationNoScripts");
    if (!c.config.empty()) WriteConfig(c.config);
    // Clears before the view is built, because the constructor already logs the loading.
    log_.Clear();
    RecordingWebView view(ViewConfig());
    view.initialize_automation_if_needed();
    EXPECT_EQ(log_.Count(c.line, c.level), 1) << c.name << "\n" << log_.All();
    EXPECT_EQ(log_.Count("[OK]"), 0) << c.name;
    // The failure line alone would not show where the bare name was looked up; the logged path
    // proves that it was the test's folder.
    if (c.config.find("libc.so.6") != std::string::npos)
      EXPECT_EQ(log_.Count("Loading automation DLL from: " + Folder() + "/libc.so.6", 3), 1) << log_.All();
    EXPECT_EQ(log_.Count("Initializing automation..."), 0) << c.name;
    EXPECT_FALSE(view.handle_automation_message("{\"cmd\":\"record\"}")) << c.name;
  }
  // sub_ still holds the last case's name, so this is the library without LoadAllScripts. Its
  // empty record shows that the exports are checked before a driver is created.
  EXPECT_EQ(Calls(Folder() + "/libQelAutomationNoScripts.so"), "") << "no driver from a library that lacks an export";
}

TEST_F(AutomationHookTest, LoadingNamesTheFullPathAtWarn) {
  const std::string library = InstallDouble("QelAutomation");
  WriteConfig(R"({"dll_path": "./libQelAutomation.so", "enabled": true})");
  // No initialize call follows: the lines expected below come from the constructor alone.
  RecordingWebView view(ViewConfig());
  EXPECT_EQ(log_.Count("QEL::WebViewBase::try_load_automation_dll - Loading automation DLL from: " + library, 3), 1)
      << log_.All();
  EXPECT_EQ(log_.Count("[OK] Automation DLL loaded successfully", 4), 1);
  EXPECT_EQ(Calls(library), "") << "the driver waits for the browser";
}

TEST_F(AutomationHookTest, TheDriverGetsTheViewAndLoadsItsScripts) {
  const std::string library = InstallDouble("QelAutomation");
  WriteConfig(R"({"dll_path": "libQelAutomation.so", "scripts": ["window.a = 1;", "window.b = 2;"], "handler": true})");
  RecordingWebView view(ViewConfig());
  view.initialize_automation_if_needed();
  view.initialize_automation_if_needed();  // once per browser
  // Two initialize calls leave a single create and load pair in the record.
  EXPECT_EQ(Calls(library), "create " + ConfigPath() + " reserved=0\nload\n");
  auto driven = Control<QEL::WebView* (*)()>(library, "qelAutomationTestView");
  ASSERT_TRUE(driven);
  // The cast compares addresses as WebView pointers, the type the library was given; a derived
  // object's own address may differ from that of its base.
  EXPECT_EQ(driven(), static_cast<QEL::WebView*>(&view));
  Strings injected = view.Injected();
  // Two scripts and the handler's page object make three injections. A wrong count stops the test
  // here, before the indexing below.
  ASSERT_EQ(injected.size(), 3u);
  EXPECT_EQ(injected[0], "window.a = 1;");
  EXPECT_EQ(injected[1], "window.b = 2;");
  EXPECT_NE(injected[2].find("\"QELAutomation\""), std::string::npos) << "the page object for its handler";
  EXPECT_EQ(log_.Count("QEL::WebViewBase::initialize_automation_if_needed - Initializing automation...", 4), 1);
  // The count covers the two entries of "scripts" and leaves out the handler's page object,
  // although three texts were injected.
  EXPECT_EQ(log_.Count("[OK] Automation initialized successfully - loaded 2 script(s)", 4), 1) << log_.All();
}

TEST_F(AutomationHookTest, DriverOutcomes) {
  struct Case {
    const char* name;
    const char* variant;
    // Starts with a comma because it is pasted right after the dll_path value.
    std::string extra;  // more keys of the configuration
    int level;
    std::string line;
    bool forwards;  // messages reach the driver afterwards
  };
  // A driver whose scripts fail is kept and still gets messages; only a driver that was not
  // created, by failure or by exception, stops the forwarding.
  const std::vector<Case> cases = {
      {"no scripts", "QelAutomation", "", 4, "[INFO] No automation scripts loaded", true},
      {"scripts refused with a reason", "QelAutomation", R"(, "scripts_result": -1)", 2,
       "[ERROR] Failed to load automation scripts: scripts refused", true},
      {"scripts refused without GetDriverLastError", "QelAutomationNoErrorText", R"(, "scripts_result": -1)", 2,
       "[ERROR] Failed to load automation scripts: Unknown error", true},
      {"no driver", "QelAutomation", R"(, "driver": "fail")", 2, "[ERROR] Failed to create automation driver", false},
      {"driver throws", "QelAutomation", R"(, "driver": "throw")", 2,
       "[ERROR] Automation initialization failed: driver exploded", false},
  };
  for (const Case& c : cases) {
    sub_ = c.name;
    const std::string library = InstallDouble(c.variant);
    // For the "no driver" case this gives {"dll_path": "./libQelAutomation.so", "driver": "fail"}.
    WriteConfig(std::string(R"({"dll_path": "./lib)") + c.variant + ".so\"" + c.extra + "}");
    log_.Clear();
    RecordingWebView view(ViewConfig());
    view.initialize_automation_if_needed();
    EXPECT_EQ(log_.Count(c.line, c.level), 1) << c.name << "\n" << log_.All();
    EXPECT_EQ(view.handle_automation_message(R"({"cmd":"record"})"), c.forwards) << c.name;
    // The return value and the library's record are held to the same flag, so neither a false
    // success nor a message delivered despite a false result goes unnoticed.
    EXPECT_EQ(Calls(library).find("message {\"cmd\":\"record\"}") != std::string::npos, c.forwards) << c.name;
  }
}

TEST_F(AutomationHookTest, ALibraryWithoutHandleAutomationMessageForwardsNothing) {
  InstallDouble("QelAutomationNoMessages");
  WriteConfig(R"({"dll_path": "./libQelAutomationNoMessages.so"})");
  RecordingWebView view(ViewConfig());
  view.initialize_automation_if_needed();
  EXPECT_FALSE(view.handle_automation_message("{}"));
  // Loading, initializing and one message together leave exactly one error line.
  EXPECT_EQ(log_.Count("Failed to find HandleAutomationMessage function in automation DLL", 2), 1) << log_.All();
}

// The library drives the view through the interface: page messages under
// "QELAutomation" reach it through the bridge, and it calls back into the view.
TEST_F(AutomationHookTest, TheLibraryDrivesTheViewThroughItsMessages) {
  const std::string library = InstallDouble("QelAutomation");
  WriteConfig(R"({"dll_path": "./libQelAutomation.so", "handler": true})");
  RecordingWebView view(ViewConfig());
  view.initialize_automation_if_needed();
  QEL::WebViewBridge bridge(&view);
  ASSERT_TRUE(bridge.setCommunicationForWebview(&view));
  // Both posts below give this same address as their source.
  view.OwnerNavigates("https://app.example.invalid/");
  view.Post(R"({"cmd":"navigate","url":"https://app.example.invalid/next"})", "https://app.example.invalid/", true,
            "QELAutomation");
  view.Post(R"({"cmd":"eval","script":"document.title"})", "https://app.example.invalid/", true, "QELAutomation");
  // The whole list is compared, so the owner's own navigation must not appear among the recorded
  // calls.
  EXPECT_EQ(view.Calls(), (Strings{"load_url https://app.example.invalid/next", "execute_javascript document.title"}));
  // Makes the library call the view from outside a page message, to show that the pointer it keeps
  // still works.
  auto load = Control<bool (*)(const char*)>(library, "qelAutomationTestLoadUrl");
  ASSERT_TRUE(load);
  EXPECT_TRUE(load("https://app.example.invalid/from-test"));
  EXPECT_EQ(view.Calls().back(), "load_url https://app.example.invalid/from-test");
  const std::string calls = Calls(library);
  // The first message's load_url line stands before the second message's line, so the library acts
  // on a message while it is being handled. The 1 is the result it got from the view.
  EXPECT_NE(calls.find("load_url 1\nmessage {\"cmd\":\"eval\",\"script\":\"document.title\"}\nexecute_javascript 1\n"),
            std::string::npos)
      << calls;
}

// The panels' path: the setting names the file, the record carries it.
class AutomationSettingTest : public AutomationHookTest {
 protected:
  void SetUp() override {
    Tessaron::QELDesktopSDK::ResetSdkDataFolderCache();
    Tessaron::QELDesktopSDK::ConfigurationManager::GetInstance(2);
  }
  // Makes SetUp's two calls in reverse order before the base fixture's TearDown.
  void TearDown() override {
    Tessaron::QELDesktopSDK::ConfigurationManager::GetInstance(2);
    Tessaron::QELDesktopSDK::ResetSdkDataFolderCache();
    AutomationHookTest::TearDown();
  }
  // Replaces the global settings file, which only names the automation configuration; WriteConfig
  // writes the file it names.
  void WriteSettings(const std::string& text) {
    qeltest::WriteFile(root_.str() + "/RoamingAppData/Tessaron/QELSDK/QelSDKGlobal.config", text);
  }
};

TEST_F(AutomationSettingTest, TheSettingIsCopiedIntoTheRecord) {
  qeltest::LogCapture core;
  QEL::WebViewConfig config;
  // With no setting written the record keeps its empty path, and nothing is logged.
  QEL::ApplyUIAutomationConfigToWebView(config);
  EXPECT_EQ(config.automation_config_path, "");
  EXPECT_EQ(core.Text().find("ApplyUIAutomationConfigToWebView"), std::string::npos);

  WriteSettings("{\"uiAutomationConfig\": \"" + ConfigPath() + "\"}");
  // Uses the same record after the settings file has changed. The configuration file does not
  // exist yet at this point, so the setting is copied without looking for it.
  QEL::ApplyUIAutomationConfigToWebView(config);
  EXPECT_EQ(config.automation_config_path, ConfigPath()) << "read again on every use";
  EXPECT_NE(core.Text().find("ApplyUIAutomationConfigToWebView: Automation config path set: " + ConfigPath()),
            std::string::npos)
      << core.Text();

  const std::string library = InstallDouble("QelAutomation");
  WriteConfig(R"({"dll_path": "./libQelAutomation.so"})");
  RecordingWebView view(config);
  view.initialize_automation_if_needed();
  EXPECT_EQ(Calls(library), "create " + ConfigPath() + " reserved=0\nload\n");
}

}  // namespace

namespace {

// The library named by the settings drives a real view: its scripts run in
// the page, and the page's "QELAutomation" messages make it call the view.
TEST_F(AutomationSettingTest, TheLibraryDrivesARealView) {
  const std::string library = InstallDouble("QelAutomation");
  WriteConfig(R"({"dll_path": "./libQelAutomation.so", "enabled": true, "handler": true,
                 "scripts": ["window.__automation = 'on';"]})");
  WriteSettings("{\"uiAutomationConfig\": \"" + ConfigPath() + "\"}");
  QEL::WebViewConfig config;
  QEL::ApplyUIAutomationConfigToWebView(config);
  qeltest::LivePage page(config);
  // A machine without a browser engine skips the test; this has to come before Ready, which would
  // otherwise fail it.
  if (!page.Started()) GTEST_SKIP() << "no browser engine";
  ASSERT_TRUE(page.Ready());
  ASSERT_TRUE(page.LoadHtml("<!doctype html><p id='p'>driven page</p>"));
  // One value checks two things: the configured script has run in this document, and the handler's
  // object is there. The result is "on function".
  EXPECT_EQ(page.Eval("window.__automation + ' ' + typeof window.QELAutomation.postMessage"), "on function");
  // The request goes from the page to the library, which runs the script through the view in the
  // same page. The answer comes later, hence the wait on the data attribute.
  page.Eval("QELAutomation.postMessage(JSON.stringify({cmd: 'eval', script: \"document.body.dataset.driven = 'yes'\"}))");
  EXPECT_TRUE(page.WaitForValue("String(document.body.dataset.driven)", "yes")) << page.LastValue();
  // Read before the request is posted; read afterwards, the count might already include the new
  // load and the wait would expect one too many.
  const int loads = page.Loads();
  page.Eval("QELAutomation.postMessage(JSON.stringify({cmd: 'navigate', url: 'data:text/html,<p>second</p>'}))");
  EXPECT_TRUE(page.WaitForLoads(loads + 1));
  EXPECT_TRUE(page.WaitForValue("document.body.textContent", "second")) << page.LastValue();
  page.Screenshot("automation-driven");
  const std::string calls = Calls(library);
  // Searching backwards from position 0 can match only at the start, so this tests that the record
  // begins with the create and load lines.
  EXPECT_EQ(calls.rfind("create " + ConfigPath() + " reserved=0\nload\n", 0), 0u) << calls;
  EXPECT_NE(calls.find("execute_javascript 1\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("load_url 1\n"), std::string::npos) << calls;
}

}  // namespace
