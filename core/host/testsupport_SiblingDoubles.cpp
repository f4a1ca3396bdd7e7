#include "core/host/testsupport_SiblingDoubles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qeltest {

namespace fs = std::filesystem;

std::string DoublePath(const std::string& library, const std::string& variant) {
  std::string base = library == "LumarisCore" ? QEL_LUMARIS_DOUBLES_DIR : QEL_CORE_DOUBLES_DIR;
  return base + "/" + variant + "/lib" + library + ".so";
}

std::string PlaceDouble(const std::string& library, const std::string& variant, const std::string& folder) {
  fs::create_directories(folder);
  fs::path to = fs::path(folder) / ("lib" + library + ".so");
  // A new file under the name, never a rewrite in place: a copy the process
  // still has mapped (a module the loader keeps) must not change under it.
  fs::path tmp = to;
  // The temporary name sits in the same folder, so the rename stays on one file system and
  // replaces the old name in one step.
  tmp += ".placing";
  fs::copy_file(DoublePath(library, variant), tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, to);
  return to.string();
}

DoubleScript::DoubleScript(const std::string& library, const TempDir& dir)
    : var_("QEL_DOUBLE_SCRIPT_" + library),
      scriptPath_(dir.str() + "/" + library + ".script.json"),
      logPath_(dir.str() + "/" + library + ".log") {
  // The script file is written before the variable names it, so the variable does not point at a
  // missing file.
  Set(nlohmann::json::object());
  setenv(var_.c_str(), scriptPath_.c_str(), 1);
}

DoubleScript::~DoubleScript() { unsetenv(var_.c_str()); }

void DoubleScript::Set(nlohmann::json script) {
  // Put in on every Set, so a replaced script keeps the same log path.
  script["log"] = logPath_;
  script_ = script;
  WriteFile(scriptPath_, script_.dump());
}

std::vector<nlohmann::json> DoubleScript::Log() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(logPath_);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a half-written line is skipped instead of ending the test.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<nlohmann::json> DoubleScript::Entries(const std::string& key) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Log())
    if (e.contains(key)) out.push_back(e);
  return out;
}

std::vector<nlohmann::json> DoubleScript::Messages(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Log())
    if (e.value("message", "") == name) out.push_back(e);
  return out;
}

}  // namespace qeltest
