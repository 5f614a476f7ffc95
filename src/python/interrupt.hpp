// What stops a call on Python's behalf: a signal whose handler raised (Ctrl-C), a progress
// callback that raised KeyboardInterrupt or SystemExit, or the interpreter ending the session
// at exit. The exception is kept and raised, as it is, when the call returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include <nanobind/nanobind.h>

namespace vexlor::python {

class Interrupt {
public:
    // `ending`: non-zero when the session must stop whatever it does (at interpreter exit); a
    // Ctrl-C during the exit counts once more, ending the call's clean-up too.
    explicit Interrupt(const std::atomic<unsigned>* ending = nullptr) : ending_(ending) {}
    ~Interrupt();  // drops a kept exception (takes the interpreter lock for it)
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Without the interpreter lock: how many times the call has been asked to stop so far (0: go
    // on); a second Ctrl-C counts again, for clean-up to end on. Runs the signal handlers at most
    // every CHECK_EVERY, taking the lock only for that.
    unsigned check();
    // As check, now: for a call that ended cancelled, which a signal may have cut short.
    unsigned check_now();
    // Being shut out of the interpreter and the exit's ending of the session are one stop.
    unsigned stops() const { return count_ + exit_stops(); }
    // As check, without the exit's own stop: that one is meant for the call under way, not for a
    // close letting go of the unit. A Ctrl-C, before the exit or during it, still counts.
    unsigned check_beyond_exit() {
        const unsigned n = check();
        return n - std::min(n, exit_stops() > 0 ? 1u : 0u);
    }
    // With the interpreter lock: runs the signal handlers now; true once the call should stop.
    bool check_held();
    // With the interpreter lock and the error a callback raised set: keeps it when it is no
    // Exception (KeyboardInterrupt, SystemExit), clearing it either way; true when kept.
    bool keep_if_fatal();
    // An exception is kept: the call raises it in place of whatever it returned.
    bool fired() const { return type_ != nullptr; }
    // With the interpreter lock, once fired: sets the kept exception and throws.
    [[noreturn]] void raise();

    static constexpr std::chrono::milliseconds CHECK_EVERY{50};

private:
    void keep_error();

    // Answers the look of a thread shut out of the interpreter: one stop, counted once.
    unsigned shut_out_now();
    unsigned exit_stops() const { return std::max(ending_ ? ending_->load() : 0u, shut_out_ ? 1u : 0u); }

    const std::atomic<unsigned>* ending_;
    std::chrono::steady_clock::time_point last_{};
    unsigned count_ = 0;
    bool shut_out_ = false;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Without the interpreter lock: whether a Ctrl-C is waiting for Python to raise it, left waiting (for
// a drop, which cannot raise). Only the main thread sees signals; elsewhere, and for a thread shut
// out of the interpreter, false.
bool ctrl_c_pending();

// For a clean-up that a stop asked before it began must cut short as well (a drop, interpreter
// exit), where the session's clean-up would forget it: every look while `asked` answers non-zero
// counts as a stop asked anew.
inline std::function<unsigned()> every_look(std::function<unsigned()> asked) {
    return [asked = std::move(asked), looks = 0u]() mutable { return asked() > 0 ? ++looks : 0u; };
}

// The interrupt of the call running on this thread, for the progress bridge; null outside calls.
Interrupt* current_interrupt();

// Installs an interrupt as this thread's current one for a scope, restoring the previous one.
class CurrentInterrupt {
public:
    explicit CurrentInterrupt(Interrupt& interrupt);
    ~CurrentInterrupt();
    CurrentInterrupt(const CurrentInterrupt&) = delete;
    CurrentInterrupt& operator=(const CurrentInterrupt&) = delete;

private:
    Interrupt* previous_;
};

// Marks this thread as inside a progress callback for a scope.
class InCallback {
public:
    InCallback();
    ~InCallback();
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
    static bool active();
};

}  // namespace vexlor::python
