#include "fork.hpp"

#include <pthread.h>

#include <mutex>
#include <vector>

namespace vexlor::fork {

namespace {

// Filled at static initialisation, on one thread, before any fork; only read after.
std::vector<void (*)()>& resets() {
    static std::vector<void (*)()> list;
    return list;
}

void in_child() {
    for (auto* reset : resets()) reset();
}

}  // namespace

bool on_child(void (*reset)()) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, &in_child); });
    resets().push_back(reset);
    return true;
}

}  // namespace vexlor::fork
