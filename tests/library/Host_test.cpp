// Runs the real qelhost program and checks its output and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/testsupport_Common.h"

namespace {

// exitCode keeps -1 when std::system fails or its shell does not exit normally. No exit status can
// equal that, so a check for 0 or 2 then fails.
struct HostRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Wraps s in single quotes for the shell. A quote inside closes the string, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `env` is a prefix of NAME=value settings for the host's environment.
HostRun RunHost(const std::string& args, const std::string& env = "") {
  // Each run gets its own folder, so outputs of different runs never mix. It goes away on return,
  // which is why both files are read into r first.
  qeltest::TempDir dir;
  std::string out = (dir.path() / "out").string();
  std::string err = (dir.path() / "err").string();
  // args goes in unquoted because it may hold several words, so callers must Quote paths and other
  // values themselves. With stdin on /dev/null, a host that reads input meets end of file instead
  // of waiting for a terminal.
  std::string cmd = (env.empty() ? "" : "env " + env + " ") + Quote(QEL_HOST_PATH) + " " + args + " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
  int status = std::system(cmd.c_str());
  HostRun r;
  // WEXITSTATUS has a meaning only when WIFEXITED holds, so the order of these tests matters.
  if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = qeltest::ReadFile(out);
  r.err = qeltest::ReadFile(err);
  return r;
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(Host, SendsAMessageAndPrintsTheReply) {
  // The shell splits this into two arguments, the name and the JSON text. The reply carries code 2
  // while the host still exits with 0: the code in a reply is not the host's exit code.
  HostRun r = RunHost("NoSuchMessage '{\"a\": 1}'");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Initialize_QelSDKUI -> 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\n    \"_returnCode\": 2\n}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Finalize_QelSDKUI -> 0"), std::string::npos) << r.out;
}

TEST(Host, RunsTheShippedExample) {
  HostRun r = RunHost("--lib " + Quote(QEL_LIBRARY_PATH) + " --script " + Quote(std::string(QEL_SOURCE_DIR) + "/examples/hello.json"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("_returnCode"), std::string::npos) << r.out;
}

TEST(Host, CallbackExampleShowsTheCallbacksOfAnUnknownCommand) {
  qeltest::TempDir home;
  // Home, config, data and temporary folders all point into one fresh folder, so the run does not
  // depend on the settings of the account that starts the test.
  const std::string env = "HOME=" + Quote(home.str()) + " XDG_CONFIG_HOME=" + Quote(home.str() + "/config") +
                          " XDG_DATA_HOME=" + Quote(home.str() + "/data") + " TMPDIR=" + Quote(home.str());
  HostRun r = RunHost("--lib " + Quote(QEL_LIBRARY_PATH) + " --script " +
                          Quote(std::string(QEL_SOURCE_DIR) + "/examples/callback.json"),
                      env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const size_t request = r.out.find("< callback HandleMessageFromUI");
  const size_t reply = r.out.find("< callback ExecuteMessageFromUIReply");
  ASSERT_NE(request, std::string::npos) << r.out;
  ASSERT_NE(reply, std::string::npos) << r.out;
  EXPECT_LT(request, reply);
  EXPECT_NE(r.out.find("\"_callback\": \"qelhost\""), std::string::npos) << r.out;
  // The search starts at the reply callback, so the same words printed earlier, for instance with
  // the request, do not count.
  EXPECT_NE(r.out.find("unknown command openProductSettings", reply), std::string::npos) << r.out;
  EXPECT_LT(reply, r.out.find("Finalize_QelSDKUI -> 0"));
}

// The host's UI thread pumps messages while the main thread sends work; the
// library is started and finalised on the UI thread.
TEST(Host, RunsAProductUiThread) {
  HostRun r = RunHost("--ui-thread --script " + Quote(std::string(QEL_SOURCE_DIR) + "/examples/ui-thread.json"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("> [ui] NoSuchMessage"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("$MAIN_WINDOW"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Finalize_QelSDKUI -> 0"), std::string::npos) << r.out;
}

TEST(Host, ClearErrors) {
  qeltest::TempDir dir;
  // Each file fails at a different step: the first is cut off inside an object, the second is
  // valid JSON but no array, and the third is an array whose step has no "message". none.json,
  // used below, is never written.
  qeltest::WriteFile(dir.path() / "bad.json", "[{\"message\": \"X\", ");
  qeltest::WriteFile(dir.path() / "object.json", "{\"message\": \"X\"}");
  qeltest::WriteFile(dir.path() / "noname.json", "[{\"data\": {}}]");
  struct Case {
    const char* label;
    std::string args;
    std::string expected;  // the start of the one error line
  } cases[] = {
      {"library that cannot be loaded", "--lib /nonexistent/libQelSDKUI.so Msg",
       "qelhost: cannot load library /nonexistent/libQelSDKUI.so: "},
      {"library without the exports", "--lib " + Quote(QEL_NOEXPORTS_LIBRARY_PATH) + " Msg",
       std::string("qelhost: library ") + QEL_NOEXPORTS_LIBRARY_PATH + " lacks the export Initialize_QelSDKUI"},
      {"script that is not JSON", "--script " + Quote((dir.path() / "bad.json").string()),
       "qelhost: script " + (dir.path() / "bad.json").string() + " is not valid JSON"},
      {"script that is not an array", "--script " + Quote((dir.path() / "object.json").string()),
       "qelhost: script " + (dir.path() / "object.json").string() + " is not a JSON array of steps"},
      {"step without a name", "--script " + Quote((dir.path() / "noname.json").string()),
       "qelhost: script " + (dir.path() / "noname.json").string() + " has a step without a \"message\" name"},
      {"missing script", "--script " + Quote((dir.path() / "none.json").string()),
       "qelhost: cannot read script " + (dir.path() / "none.json").string()},
      {"option without its value", "--lib", "qelhost: --lib needs a value"},
  };
  // Every case must end with code 2, one line on stderr and nothing on stdout.
  for (const auto& c : cases) {
    HostRun r = RunHost(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.label;
    EXPECT_EQ(Lines(r.err), 1) << c.label << ": " << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // line, such as the reason after "libQelSDKUI.so: ", may vary between systems.
    EXPECT_EQ(r.err.rfind(c.expected, 0), 0u) << c.label << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.label;
  }
}

TEST(Host, UsageWithoutArguments) {
  HostRun r = RunHost("");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("usage: qelhost"), std::string::npos);
}

}  // namespace
