#include "fork.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace vexlor::fork {

namespace {

// The resets, newest first. Registered as the module is loaded, which can be at any import, with
// other threads running and forking: a node is whole before it is published with one atomic
// store, so a child forked meanwhile finds the list as it was before or after, never half made.
struct Node {
    void (*reset)();
    const Node* next;
};

std::atomic<const Node*> resets{nullptr};

void in_child() {
    for (const Node* n = resets.load(std::memory_order_acquire); n; n = n->next) n->reset();
}

}  // namespace

bool on_child(void (*reset)()) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, &in_child); });
    // Never freed: the list lives as long as the process.
    auto* node = new Node{reset, resets.load(std::memory_order_relaxed)};
    while (!resets.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return true;
}

Owner::Owner() : pid_(::getpid()) {}

bool Owner::here() const { return ::getpid() == pid_; }

}  // namespace vexlor::fork
