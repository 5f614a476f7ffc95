// vexlor.Session: one session::Session behind a mutex. Every call releases the interpreter lock
// before it takes the mutex, and takes the lock again only for short steps while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nanobind/nanobind.h>

#include "device/device.hpp"
#include "dust/dust.hpp"
#include "fork.hpp"
#include "python/errors.hpp"
#include "python/interrupt.hpp"
#include "python/lock.hpp"
#include "session/session.hpp"

namespace vexlor::python {

class PySession {
public:
    // `location`: where the unit was found, for what interpreter exit says of it.
    PySession(session::Session s, std::string location);
    ~PySession();

    // Runs `op` on the open session with the interpreter lock released; converts its error while
    // the mutex is held and raises it after the lock is taken again. `op` returns a Result. A
    // signal, or a callback's KeyboardInterrupt or SystemExit, stops the call as a cancel does and
    // is raised in place of its outcome. A child forked during the call (by the callback, or by a
    // signal's handler) leaves it at once, and is told the session is not its own.
    template <class Op>
    auto with(Op&& op) -> typename std::invoke_result_t<Op, session::Session&>::value_type {
        using R = std::invoke_result_t<Op, session::Session&>;
        using T = typename R::value_type;
        if (foreign()) not_ours();
        Interrupt interrupt(&exit_stop_);
        std::optional<Pending> pending;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        {
            Released release;
            SessionLock lock(*this, interrupt);
            if (!lock.taken) {
                if (!interrupt.fired()) pending.emplace(lock.refusal());
            } else if (!inner_) {
                pending.emplace(closed());
            } else {
                const Installed installed(*inner_, interrupt);
                R r = op(*inner_);
                // A command cut short by Ctrl-C ends cancelled: what Python raised stands for it.
                if (!r && r.error().template get_if<error::Error::Cancelled>()) interrupt.level_now();
                if (interrupt.fired()) {
                    // What Python raised stands for the outcome.
                } else if (!r) {
                    pending.emplace(convert(std::move(r).error()));
                } else if constexpr (std::is_void_v<T>) {
                    value = true;
                } else {
                    value = std::move(*r);
                }
            }
        }
        if (interrupt.fired()) interrupt.raise();
        if (foreign()) {
            abandon();
            not_ours();
        }
        if (pending) pending->raise();
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }

    // Drops the session (releasing the unit) with the interpreter lock released. In a forked
    // child it only closes the child's copies of the link.
    void close();

    // At interpreter exit, with the interpreter lock: stops what every open session is doing and
    // drops it. A Ctrl-C ends its waits and is raised.
    static void end_all();

    // Dust removal's images, kept from frame to frame of a roll; only used inside `with`.
    dust::Workspace& dust_workspace() { return dust_; }

private:
    // A session belongs to the process that opened it: a forked child shares the parent's link
    // (the open descriptors, the claim, the reservation) and must not talk to the unit.
    bool foreign() const;
    [[noreturn]] static void not_ours();
    // In a forked child: lets go of the child's copies of the link without a word to the unit.
    // Inside a call of this thread (a close from its callback) that is left to the call's end.
    void abandon();

    // The session mutex, taken for one call. A call made from inside a call on this thread is
    // refused (it would wait for ever), and so is one made from inside a progress callback while
    // the session is in a call on another thread (two callbacks calling into each other's
    // sessions would wait for each other for ever). Waiting, the call still answers Ctrl-C, and a
    // child forked by a handler meanwhile stops waiting for a mutex the parent's threads hold.
    struct SessionLock {
        SessionLock(PySession& s, Interrupt& interrupt);
        ~SessionLock();
        SessionLock(const SessionLock&) = delete;
        SessionLock& operator=(const SessionLock&) = delete;
        Pending refusal() const;
        PySession& s;
        bool taken = false;
        bool busy_elsewhere = false;
    };
    // The interrupt, asked by the session's waits and the progress bridge, for one call.
    struct Installed {
        Installed(session::Session& s, Interrupt& interrupt);
        ~Installed();
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
        session::Session& s;
        CurrentInterrupt current;
    };
    static Pending closed();
    // At interpreter exit, without the interpreter lock: waits for the call under way to stop,
    // then drops the session, its clean-up reading `exit_stop_`; or takes the session over from a
    // call held in its progress callback since `asked` (when the exit asked it to stop). `ctrl_c`
    // is asked between waits.
    template <class CtrlC>
    void end_at_exit(CtrlC&& ctrl_c, std::chrono::steady_clock::time_point asked);
    // The session that still holds the unit, open or left by a close cut short, taken out.
    std::optional<session::Session> take_unit();

    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    std::atomic<Stop> exit_stop_{Stop::none};  // what interpreter exit asks of this session
    Handover handover_;                         // of the call under way, while in its progress callback
    std::uint64_t exit_mark_ = 0;               // the handover's mark when the exit asked the stop
    const fork::Owner opened_in_;
    const std::string location_;
    std::optional<session::Session> inner_;
    // Closed, but its release cut short by a single stop: the unit is let go of by the object's
    // drop or by interpreter exit, as an unclosed session's is.
    std::optional<session::Session> unreleased_;
    dust::Workspace dust_;
};

// Registers, once per process, the exit handler that ends open sessions, opens and listings
// before the interpreter shuts other threads out. Needs the interpreter lock.
void watch_exit();

// Opens a session with the interpreter lock released; a signal while the unit is waited for
// stops the open and is raised.
session::Session open_session(const device::Device& d);

void add_session_class(nanobind::module_& m);

}  // namespace vexlor::python
