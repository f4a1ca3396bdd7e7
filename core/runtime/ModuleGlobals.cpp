#include "core/runtime/ModuleGlobals.h"

#include <atomic>

namespace Tessaron::QELDesktopSDK {

namespace {

struct Node {
  void* object;
  void (*deleter)(void*);
  Node* next;
};

// Constant-initialised and trivially destructible: usable at any point of
// load, unload and exit. Pushed to without a lock.
std::atomic<Node*> g_head{nullptr};

}  // namespace

void RegisterModuleGlobal(void* object, void (*deleter)(void*)) {
  Node* node = new Node{object, deleter, g_head.load(std::memory_order_relaxed)};
  while (!g_head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void FreeModuleGlobals() {
  Node* node = g_head.exchange(nullptr, std::memory_order_acquire);
  while (node) {
    Node* next = node->next;
    node->deleter(node->object);
    delete node;
    node = next;
  }
}

}  // namespace Tessaron::QELDesktopSDK
