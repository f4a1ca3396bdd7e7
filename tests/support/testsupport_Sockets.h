// Which process listens on a port, read from /proc: a test can check its own
// server rather than a port that another program may take at any moment.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace qeltest {

// The TCP sockets (IPv4 and IPv6, any address) listening on `port`, as the
// "socket:[inode]" names their descriptors link to.
std::set<std::string> ListeningSockets(int port);

// Whether process `pid` holds one of `sockets`.
bool HoldsSocket(int pid, const std::set<std::string>& sockets);

// `root` and the processes that descend from it.
std::vector<int> ProcessTree(int root);

// The sockets listening on `port` that `root` or a process descending from
// it holds.
std::set<std::string> TreeListeningSockets(int root, int port);

}  // namespace qeltest
