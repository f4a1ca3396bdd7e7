/*
 * Finds which processes listen on a port by joining two parts of /proc: the TCP tables give the
 * inode of each listening socket, and the links in a process's fd folder name the same inode.
 * TreeListeningSockets combines the other three functions. Nothing is cached, so each call sees
 * the state of its own moment.
 */
#include "tests/support/testsupport_Sockets.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qeltest {

std::set<std::string> ListeningSockets(int port) {
  std::set<std::string> found;
  char suffix[8];
  // The tables write ports as four upper-case hex digits, so 8080 becomes ":1F90".
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // Comparing just the last five characters works for both tables, whose addresses differ in
      // length.
      const bool onPort = local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0;
      // State 0A is LISTEN; connected sockets on the same port are left out.
      if (onPort && state == "0A") found.insert("socket:[" + inode + "]");
    }
  }
  return found;
}

bool HoldsSocket(int pid, const std::set<std::string>& sockets) {
  if (sockets.empty()) return false;
  std::error_code ec;
  // A process that is gone or whose folder can't be read gives an empty range, and so false.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (sockets.count(std::filesystem::read_symlink(e.path(), lec).string())) return true;
  }
  return false;
}

std::vector<int> ProcessTree(int root) {
  std::multimap<int, int> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH), which the
    // stream reports by throwing: it is simply no longer part of the tree.
    std::string text;
    try {
      std::ifstream stat(e.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<int> tree{root};
  // The list grows while it is walked, so it uses an index: push_back may invalidate iterators.
  // Children land behind their parents, level by level.
  for (size_t i = 0; i < tree.size(); ++i) {
    auto range = children.equal_range(tree[i]);
    for (auto it = range.first; it != range.second; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::set<std::string> TreeListeningSockets(int root, int port) {
  std::set<std::string> held;
  const auto listening = ListeningSockets(port);
  // Sockets are tested one at a time because HoldsSocket tells only whether some socket matches,
  // not which.
  for (int pid : ProcessTree(root))
    for (const auto& sock : listening)
      if (HoldsSocket(pid, {sock})) held.insert(sock);
  return held;
}

}  // namespace qeltest
