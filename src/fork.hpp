// A forked child has only the thread that forked. A lock, a condition or a count that another
// thread of the parent held at the fork is held for good in the child: such state starts anew
// there, before fork returns in the child.
#pragma once

#include <sys/types.h>

#include <memory>

namespace vexlor::fork {

// Has `reset` run in every child the process forks, on its one thread. Answers true, so that it
// can register at a file's static initialisation.
bool on_child(void (*reset)());

// The process something was made in. A forked child has a copy of whatever the parent had made,
// a link or a thread's handle, and none of it is the child's: what the child may do with it is
// let go of it, untouched.
class Owner {
public:
    Owner();
    // Whether the calling process is the one it was made in.
    bool here() const;

private:
    pid_t pid_;
};

// For a lock or a condition: the child's is a new one. The old one is never destroyed: another
// thread, gone in the child, may have held it.
template <class T>
void renew(T& object) {
    std::construct_at(&object);
}

}  // namespace vexlor::fork
