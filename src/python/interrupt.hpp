// What stops a call on Python's behalf, and how far (session::Stop, which every wait on the unit
// reads):
//
//   what happens                                          the stop of the call
//   a first Ctrl-C, or a callback's KeyboardInterrupt     call
//     or SystemExit (a callback returning False cancels
//     the pass itself, the same way)
//   a second one                                          call_and_cleanup
//   interpreter exit: its sweep of the open sessions,     call (a close or a drop under way is
//     or a thread the exit shuts out of Python              spared: it is letting go of the unit
//                                                           already, and the exit waits for it)
//   a Ctrl-C during the exit                              call_and_cleanup
//   a Ctrl-C during a close or a drop (clean-up, all      call_and_cleanup
//     of it)
//   a call held in its progress callback at exit: after   (none: its thread is in Python; the
//     CALLBACK_WAIT, or at once on a Ctrl-C, the exit       exit leaves its pass and drops its
//     takes its session over (Handover)                     session itself, under its own stop)
//
// Interrupt decides all of it but the exit's own part, which lives with the exit's sweep
// (python/session.cpp, PySession::end_all): it asks `call` of each session it ends, raises that to
// `call_and_cleanup` for them and for the drops under way when a Ctrl-C comes during the exit,
// and reads that level itself in the clean-ups it runs.
//
// The exception Python raised is kept and raised, as it is, when the call returns; a drop, which
// cannot raise, hands it back to Python for its next bytecode.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>

namespace vexlor::session {
// How far a caller's stop reaches (session/session.hpp): only its name is needed here.
enum class Stop;
}  // namespace vexlor::session

namespace vexlor::python {

using session::Stop;

// A call's thread in its progress callback, and interpreter exit, which may take the call's
// session over meanwhile: the callback runs Python code, which need not return before the process
// ends (it may wait for word from the main thread, gone by then). Once the exit has it, the call's
// thread never reaches the session again.
class Handover {
public:
    // The call's thread, with the interpreter lock: into the callback, and back out of it; back
    // out is false once the exit has taken the session over.
    void enter() { state_.fetch_add(1); }
    bool leave();
    // Interpreter exit: a mark of what the call's thread does, new with each callback; whether a
    // mark is one of a callback; and the session taken over from a thread still in the callback
    // it was in at `mark` (false once that thread came back out).
    std::uint64_t mark() const { return state_.load(); }
    static bool in_callback(std::uint64_t mark) { return mark % 2 == 1 && mark != TAKEN; }
    bool take(std::uint64_t mark);

private:
    static constexpr std::uint64_t TAKEN = ~std::uint64_t{0};
    std::atomic<std::uint64_t> state_{0};  // odd: in a callback
};

class Interrupt {
public:
    // What runs under this interrupt.
    enum class Work {
        call,   // a method's call
        close,  // close(): clean-up through and through, spared by the exit
        drop,   // a Session collected unclosed: clean-up that cannot raise, spared by the exit
    };

    // `exit`: what interpreter exit asks of this work (of the session it runs on, or of the drops
    // under way); none before the exit.
    explicit Interrupt(const std::atomic<Stop>* exit = nullptr, Work work = Work::call) : exit_(exit), work_(work) {}
    ~Interrupt();  // drops a kept exception (takes the interpreter lock for it)
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Without the interpreter lock: how far the work is asked to stop. Runs the signal handlers at
    // most every CHECK_EVERY, taking the lock only for that; never once the exit asks a stop.
    Stop level();
    // As level, now: for a call that ended cancelled, which a signal may have cut short.
    Stop level_now();
    // As level: true once the call should stop.
    bool check();
    // With the interpreter lock: runs the signal handlers now; true once the call should stop.
    bool check_held();
    // With the interpreter lock and the error a callback raised set: keeps it when it is no
    // Exception (KeyboardInterrupt, SystemExit), clearing it either way; true when kept.
    bool keep_if_fatal();
    // An exception is kept: the call raises it in place of whatever it returned.
    bool fired() const { return type_ != nullptr; }
    // One exception, and only one, stopped the work.
    bool fired_once() const { return fired() && raised_ == 1; }
    // The handover of the session the call holds, for the progress bridge; null outside calls.
    void set_handover(Handover* handover) { handover_ = handover; }
    Handover* handover() const { return handover_; }
    // Without the interpreter lock: what stopped the work, for a WARN about a clean-up it cut
    // short; empty when nothing did.
    std::string said() const;
    // With the interpreter lock, once fired: sets the kept exception and throws.
    [[noreturn]] void raise();
    // With the interpreter lock, after a drop: has Python raise the kept exception at its next
    // bytecode on the main thread, as the handler's own would have been.
    void hand_back();

    static constexpr std::chrono::milliseconds CHECK_EVERY{50};

private:
    // The stop from what has been seen so far.
    Stop current() const;
    // What interpreter exit asks of this work that reaches it, a thread it shuts out of Python included.
    Stop exit_level() const;
    // With the interpreter lock: runs the signal handlers, keeping what one raised. A drop keeps
    // whatever exception is already set for its own caller.
    void look();
    void keep_error();

    const std::atomic<Stop>* exit_;
    const Work work_;
    Handover* handover_ = nullptr;
    std::chrono::steady_clock::time_point last_{};
    unsigned raised_ = 0;     // exceptions Python raised for this work: Ctrl-Cs, a callback's fatal one
    bool shut_out_ = false;   // interpreter exit keeps this thread out of Python
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// What interpreter exit's stop at `level` did to a clean-up it cut short (the exit's own clean-ups).
std::string said_at_exit(Stop level);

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
