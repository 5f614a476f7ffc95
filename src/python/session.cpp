#include "python/session.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include <nanobind/stl/string.h>

#include "device/device.hpp"
#include "diag/log.hpp"
#include "fork.hpp"
#include "python/args.hpp"
#include "python/away.hpp"
#include "python/callables.hpp"
#include "python/capabilities.hpp"
#include "python/classes.hpp"
#include "python/icc.hpp"
#include "python/scanning.hpp"

namespace nb = nanobind;

namespace vexlor::python {

namespace {

// Every Session object, so that interpreter exit can end the ones a daemon thread is using.
// Guarded by the interpreter lock: only changed and read with it held, so that no thread ever
// waits for a lock of ours to make or drop a session. An interpreter without that lock has
// `live_guard`, a Python mutex, which lets go of the thread's hold of Python while it waits
// (a no-op elsewhere).
std::vector<PySession*> live;
nb::ft_mutex live_guard;
// Interpreter exit has ended every session of `live`: one made since is ended as it is made.
bool swept = false;  // guarded by the interpreter lock

// Sessions collected unclosed whose clean-up is under way, left out of `live`: interpreter exit
// waits for them as for a close. Counted up with the interpreter lock held, so that an exit
// beginning meanwhile sees the drop.
std::atomic<int> dropping{0};
// What interpreter exit asks of those drops: nothing (a drop is clean-up, which the exit's stop
// spares) until a Ctrl-C during the exit, which cuts them short.
std::atomic<Stop> drops_stop{Stop::none};

// A forked child: another thread's exit, and its drops, were the parent's.
[[maybe_unused]] const bool renewed_in_child = fork::on_child([] {
    dropping.store(0);
    if (child_runs_exit()) return;
    swept = false;
    drops_stop.store(Stop::none);
});

constexpr std::string_view TARGET = "vexlor::python";

// How long interpreter exit waits for a call to stop before it leaves the session to the process's end.
constexpr auto ENDING_WAIT = std::chrono::seconds(30);
// How long it waits for a call held in its progress callback to come back out before it takes the
// session over. A callback runs once a chunk while the pass's reader waits for it, and has no
// reason to take longer; one that does is most likely waiting for word from the exiting main
// thread. Nothing is lost by not waiting for it: the exit has stopped the call, and the callback's
// thread is one that finalisation stops anyway.
constexpr auto CALLBACK_WAIT = std::chrono::seconds(1);
// After a Ctrl-C at exit, how long a call cut short has to let go of its session.
constexpr auto LETTING_GO = std::chrono::milliseconds(200);

// At interpreter exit, without the interpreter lock: waits for the drops under way to let go of
// their units, as for a close. `ctrl_c` is asked between looks; once it answers true, the drops
// (cut short by it) have LETTING_GO. False when it gave up on them.
template <class CtrlC>
bool wait_for_drops(CtrlC&& ctrl_c) {
    constexpr auto LOOK_EVERY = std::chrono::milliseconds(10);
    auto deadline = std::chrono::steady_clock::now() + ENDING_WAIT;
    bool cut_short = false;
    while (dropping.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!cut_short && ctrl_c()) {
            cut_short = true;
            deadline = std::min(deadline, std::chrono::steady_clock::now() + LETTING_GO);
        }
        std::this_thread::sleep_for(LOOK_EVERY);
    }
    return true;
}

PyObject* at_exit(PyObject*, PyObject*) {
    try {
        PySession::end_all();
    } catch (nb::python_error& e) {
        // A Ctrl-C that ended the exit's waits: Python reports it as the exit handler's.
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_end_sessions", at_exit, METH_NOARGS, nullptr};

// The clock a new session waits on. The test build lets the emulated units' module, once it has
// been asked to, hand over a clock that skips the pauses asked for and keeps them for the test
// (a capsule, since each module holds its own copy of the core); the shipped module has no such door.
clock::Clock& session_clock() {
#ifdef VEXLOR_TEST_CLOCK
    static constexpr const char* capsule = "vexlor.clock.Clock";
    PyObject* emulator = PyImport_GetModule(nb::str("vexlor_emulator").ptr());
    PyObject* given = emulator ? PyObject_GetAttrString(emulator, "_session_clock") : nullptr;
    Py_XDECREF(emulator);
    PyErr_Clear();
    clock::Clock* c = given && PyCapsule_IsValid(given, capsule) ? static_cast<clock::Clock*>(PyCapsule_GetPointer(given, capsule)) : nullptr;
    Py_XDECREF(given);
    if (c) return *c;
#endif
    return clock::system();
}

}  // namespace

void watch_exit() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* function = atexit ? PyCFunction_New(&at_exit_def, nullptr) : nullptr;
    PyObject* done = function ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(function);
    Py_XDECREF(atexit);
}

PySession::PySession(session::Session s, std::string location)
    : location_(std::move(location)), inner_(std::move(s)) {
    {
        nb::ft_lock_guard guard(live_guard);
        live.push_back(this);
        if (!swept) return;
    }
    // Made after interpreter exit ended the others (by a later exit handler): ended at once.
    exit_stop_.store(Stop::call);
    Released release;
    inner_.reset();
}

bool PySession::foreign() const { return !opened_in_.here(); }

void PySession::not_ours() {
    PyErr_SetString(exception_type(Exception::ScannerError),
                    "this session belongs to the process that opened it, not to a process forked from it");
    throw nb::python_error();
}

void PySession::abandon() {
    // The call under way still uses the session.
    if (owner_.load() == std::this_thread::get_id()) return;
    // Neither the mutex (a thread of the parent may have held it at the fork) nor the unit.
    if (inner_) inner_->abandon();
    inner_.reset();
    if (unreleased_) unreleased_->abandon();
    unreleased_.reset();
    dust_.release();
}

PySession::SessionLock::SessionLock(PySession& session, Interrupt& interrupt) : s(session) {
    if (s.owner_.load() == std::this_thread::get_id()) return;
    if (InCallback::active()) {
        if (!s.mutex_.try_lock()) {
            busy_elsewhere = true;
            return;
        }
    } else {
        while (!s.mutex_.try_lock_for(Interrupt::CHECK_EVERY)) {
            if (interrupt.check() || s.foreign()) return;
        }
    }
    s.owner_.store(std::this_thread::get_id());
    taken = true;
    // The call answers interpreter exit through the session's handover while in its progress callback.
    interrupt.set_handover(&s.handover_);
}

PySession::SessionLock::~SessionLock() {
    if (!taken) return;
    s.owner_.store(std::thread::id{});
    s.mutex_.unlock();
}

Pending PySession::SessionLock::refusal() const {
    if (busy_elsewhere) return Pending(Mapped{Exception::ScannerError, "session is busy in a call on another thread", {}, {}});
    if (s.exit_stop_.load() != Stop::none) return closed();
    return Pending(Mapped{Exception::ScannerError, "session is already in a call on this thread", {}, {}});
}

PySession::Installed::Installed(session::Session& session, Interrupt& interrupt) : s(session), current(interrupt) {
    s.set_interrupt([&interrupt] { return interrupt.level(); }, [&interrupt] { return interrupt.said(); });
}

PySession::Installed::~Installed() { s.set_interrupt({}); }

Pending PySession::closed() { return Pending(Mapped{Exception::ScannerError, "session is closed", {}, {}}); }

std::optional<session::Session> PySession::take_unit() {
    std::optional<session::Session> out;
    if (inner_) {
        out.emplace(std::move(*inner_));
    } else if (unreleased_) {
        out.emplace(std::move(*unreleased_));
    }
    inner_.reset();
    unreleased_.reset();
    return out;
}

PySession::~PySession() {
    // With the interpreter lock, as every drop of a Python object: `live` is ours to change.
    {
        nb::ft_lock_guard guard(live_guard);
        std::erase(live, this);
    }
    if (foreign()) {
        abandon();
        return;
    }
    // Collected unclosed (or closed with its release cut short): the unit is released without
    // holding up other Python threads. Nothing else holds the session any more (interpreter exit
    // holds a reference while it ends one). A drop cannot raise: a Ctrl-C's handler runs, and what
    // it raised cuts the clean-up short and is raised by Python right after. It is clean-up, as a
    // close is: interpreter exit beginning meanwhile spares it and waits for it.
    std::optional<session::Session> ending = take_unit();
    if (!ending) return;
    Interrupt interrupt(&drops_stop, Interrupt::Work::drop);
    dropping.fetch_add(1);
    {
        Released release;
        ending->set_interrupt([&interrupt] { return interrupt.level(); }, [&interrupt] { return interrupt.said(); });
        ending.reset();
        // Before the lock is taken back: a thread the exit shuts out of Python stops for good there.
        dropping.fetch_sub(1);
    }
    interrupt.hand_back();
}

void PySession::close() {
    if (foreign()) {
        abandon();
        return;
    }
    // Closing is clean-up: bounded, and Ctrl-C ends it (the unit may be left reserved).
    // Interpreter exit beginning meanwhile does not: the session would be gone before the exit
    // could release the unit itself.
    Interrupt interrupt(&exit_stop_, Interrupt::Work::close);
    std::optional<Pending> pending;
    {
        Released release;
        SessionLock lock(*this, interrupt);
        if (lock.taken) {
            if (inner_) {
                inner_->set_interrupt([&interrupt] { return interrupt.level(); }, [&interrupt] { return interrupt.said(); });
                // A release one stop cut short is finished later, by the object's drop or by
                // interpreter exit, as an unclosed session's is.
                if (!inner_->let_go() && interrupt.fired_once()) {
                    inner_->set_interrupt({});
                    unreleased_.emplace(std::move(*inner_));
                }
            }
            inner_.reset();
            dust_.release();
        } else if (!interrupt.fired()) {
            pending.emplace(lock.refusal());
        }
    }
    if (interrupt.fired()) interrupt.raise();
    if (pending) pending->raise();
}

template <class CtrlC>
void PySession::end_at_exit(CtrlC&& ctrl_c, std::chrono::steady_clock::time_point asked) {
    if (foreign()) {
        abandon();
        return;
    }
    const auto ask = [&] {
        ctrl_c();
        return exit_stop_.load();
    };
    const auto say = [this] { return said_at_exit(exit_stop_.load()); };
    // The call in progress reads `exit_stop_` at its next wait, stops its pass and returns. One in
    // its progress callback reads it once the callback returns, which it may never do.
    const auto deadline = std::chrono::steady_clock::now() + ENDING_WAIT;
    std::uint64_t mark = exit_mark_;
    auto since = asked;  // when the call's thread was first seen at `mark`
    bool locked = false;
    while (!(locked = mutex_.try_lock_for(Interrupt::CHECK_EVERY))) {
        const auto now = std::chrono::steady_clock::now();
        const bool pressed = ctrl_c();
        if (const std::uint64_t seen = handover_.mark(); seen != mark) {
            mark = seen;
            since = now;
        }
        if (Handover::in_callback(mark) && (pressed || now - since >= CALLBACK_WAIT) && handover_.take(mark)) {
            // That thread is in Python and never reaches the session again: its pass is left as it
            // would leave it, under the exit's stop, and the session dropped. Its mutex stays with it.
            VX_INFO(TARGET, "a progress callback did not return at interpreter exit, so the exit stops its scan itself",
                    diag::Field{"location", location_});
            inner_->leave_pass_elsewhere([&] { return ctrl_c(); });
            inner_->set_interrupt(ask, say);
            inner_.reset();
            return;
        }
        if (pressed) {
            // Its clean-up reads the Ctrl-C too, and ends.
            locked = mutex_.try_lock_for(LETTING_GO);
            break;
        }
        if (now >= deadline) break;
    }
    if (!locked) {
        VX_WARN(TARGET, "interpreter exit gave up waiting for the call under way, so the scanner is not released",
                diag::Field{"location", location_}, diag::Field{"left", "reserved"});
        return;
    }
    // Taken out and let go of: the clean-up below looks for Ctrl-C with no lock of ours held.
    std::optional<session::Session> ending = take_unit();
    mutex_.unlock();
    if (!ending) return;
    ending->set_interrupt(ask, say);
    ending.reset();
}

void PySession::end_all() {
    // The exit's own look for Ctrl-C. One ends every wait of the exit still to come at once, the
    // sessions' clean-ups and the drops under way included, and is raised when the exit handler returns.
    Interrupt interrupt;
    std::vector<nb::object> ending;  // the sessions being ended, held alive meanwhile
    Stop asked = Stop::call;
    const auto ctrl_c = [&] {
        if (asked == Stop::call && interrupt.check()) {
            asked = Stop::call_and_cleanup;
            for (const nb::object& o : ending) nb::inst_ptr<PySession>(o)->exit_stop_.store(asked);
            drops_stop.store(asked);
        }
        return asked == Stop::call_and_cleanup;
    };
    bool began = false;
    bool drops_ended = true;
    for (;;) {
        // With the interpreter lock, which guards `live`. A session made meanwhile, by a thread
        // let back into Python just before the exit began, or by one still running Python code
        // (which needs no lock of ours), is taken by the next round.
        ending.clear();
        const auto asked_at = std::chrono::steady_clock::now();
        {
            nb::ft_lock_guard guard(live_guard);
            for (PySession* s : live) {
                if (s->exit_stop_.load() != Stop::none) continue;
                nb::object o = nb::find(*s);
                if (!o.is_valid()) continue;
                s->exit_stop_.store(asked);
                s->exit_mark_ = s->handover_.mark();
                ending.push_back(std::move(o));
            }
            // A drop counts itself with the interpreter lock held, so one under way now is counted;
            // a Session made later is ended as it is made.
            if (ending.empty() && began && (dropping.load() == 0 || !drops_ended)) {
                swept = true;
                break;
            }
        }
        Released release;
        if (!began) {
            // From here on no other thread takes the interpreter lock through us: a call still
            // running stops at its next look for a signal, and its thread stays in C++ once it has
            // let go of the unit.
            began = true;
            begin_exit();
            end_unit_work(ctrl_c);
        }
        for (const nb::object& o : ending) nb::inst_ptr<PySession>(o)->end_at_exit(ctrl_c, asked_at);
        // Drops under way, begun before the exit or since: another thread still running Python
        // code (which takes no lock of ours) can drop a Session made after a round began, as late
        // as just before the next round, which then waits for it.
        drops_ended = wait_for_drops(ctrl_c);
    }
    if (interrupt.fired()) interrupt.raise();
}

session::Session open_session(const device::Device& d) {
    clock::Clock& waits_on = session_clock();
    Interrupt interrupt;
    const fork::Owner started_in;
    std::optional<Pending> pending;
    std::optional<session::Session> opened;
    {
        UnitWork counted;
        Released release;
        if (auto t = d.open(); !t) {
            pending.emplace(convert(std::move(t).error()));
        } else if (auto s = session::Session::open(std::move(*t), waits_on,
                                                    [&interrupt] { return interrupt.level(); });
                   !s) {
            // Cut short by Ctrl-C, the open ends cancelled: what Python raised stands for it.
            if (s.error().get_if<error::Error::Cancelled>()) interrupt.level_now();
            if (!interrupt.fired()) pending.emplace(convert(std::move(s).error()));
        } else {
            opened.emplace(std::move(*s));
        }
        if (!release.restore()) {
            // Interpreter exit: the unit is let go before this thread stops for good.
            opened.reset();
            counted.done();
            park();
        }
    }
    if (interrupt.fired()) interrupt.raise();
    // A child forked by a handler during the open: the link is the parent's (a session it got is
    // let go of, untouched, as it is dropped here).
    if (!started_in.here()) away_detail::started_elsewhere("open");
    if (pending) pending->raise();
    return std::move(*opened);
}

namespace {

[[noreturn]] void already_open(nb::handle self) {
    PyErr_Format(PyExc_TypeError, "'%s' object is already initialised", Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
}

// Session(location): the object nanobind allocated gets the session, or the exception is raised.
PyObject* init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const names[] = {"location", nullptr};
        PyObject* location = nullptr;
        parse_args(args, kwargs, "O:Session", names, &location);
        const std::string text = str_arg("Session", "location", location);
        if (nb::inst_ready(self)) already_open(self);
        // Only the unit at that location is asked who it is, on a thread of its own.
        auto chosen = away<std::expected<device::Device, device::SelectError>>(
            [text](const std::atomic<bool>& stop) { return device::locate(text, &stop); }, "open");
        if (!chosen) Pending(Mapped{Exception::DeviceNotFound, device::to_string(chosen.error()), {}, {}}).raise();
        session::Session opened = open_session(*chosen);
        if (nb::inst_ready(self)) {
            // Another thread's __init__ on the same object won while the lock was released.
            {
                Released release;
                session::Session dropped = std::move(opened);
            }
            already_open(self);
        }
        new (nb::inst_ptr<PySession>(self)) PySession(std::move(opened), device::to_string(chosen->attach));
        nb::inst_mark_ready(self);
        return nb::none();
    });
}

PyObject* open_static(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const names[] = {"device", nullptr};
        PyObject* device_obj = nullptr;
        parse_args(args, kwargs, "O:open", names, &device_obj);
        if (!nb::isinstance<device::Device>(device_obj)) type_error("open", "device", "Device", device_obj);
        const device::Device d = instance<device::Device>(device_obj);
        return nb::cast(new PySession(open_session(d), device::to_string(d.attach)), nb::rv_policy::take_ownership);
    });
}

// A unit method without arguments: one session operation, its value converted for Python.
template <class Op>
PyObject* run(PyObject* self, Op op) {
    return entry([&]() -> nb::object {
        PySession& s = instance<PySession>(self);
        if constexpr (std::is_void_v<decltype(s.with(op))>) {
            s.with(op);
            return nb::none();
        } else {
            return nb::cast(s.with(op));
        }
    });
}

PyObject* media_loaded(PyObject* self, PyObject*) {
    return run(self, [](session::Session& x) { return x.media_loaded(); });
}

PyObject* stage(PyObject* self, PyObject*) {
    return run(self, [](session::Session& x) { return x.stage(); });
}

PyObject* eject(PyObject* self, PyObject*) {
    return run(self, [](session::Session& x) { return x.eject(); });
}

PyObject* load(PyObject* self, PyObject*) {
    return run(self, [](session::Session& x) { return x.load(); });
}

PyObject* focus_position(PyObject* self, PyObject*) {
    return run(self, [](session::Session& x) { return x.focus_position(); });
}

// The methods with arguments convert them first: a bad argument raises before the session is touched.
PyObject* autofocus(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const names[] = {"x", "y", "color", nullptr};
        PyObject *x = nullptr, *y = nullptr, *color = Py_None;
        parse_args(args, kwargs, "OO|O:autofocus", names, &x, &y, &color);
        const auto ux = unsigned_as<std::uint32_t>("autofocus", "x", x);
        const auto uy = unsigned_as<std::uint32_t>("autofocus", "y", y);
        const auto c = optional_unsigned_as<std::uint8_t>("autofocus", "color", color);
        instance<PySession>(self).with([&](session::Session& z) { return z.autofocus(ux, uy, c); });
        return nb::none();
    });
}

PyObject* focus_to(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        static const char* const names[] = {"position", nullptr};
        PyObject* position = nullptr;
        parse_args(args, kwargs, "O:focus_to", names, &position);
        const auto p = unsigned_as<std::uint16_t>("focus_to", "position", position);
        instance<PySession>(self).with([&](session::Session& z) { return z.focus_to(p); });
        return nb::none();
    });
}

PyObject* close_session(PyObject* self, PyObject*) {
    return entry([&] {
        instance<PySession>(self).close();
        return nb::none();
    });
}

PyObject* enter_block(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

// Any positional arguments, no keywords (METH_VARARGS alone refuses them).
PyObject* exit_block(PyObject* self, PyObject*) { return close_session(self, nullptr); }

// In the class's declared order.
PyMethodDef methods[] = {
    {"__init__", c_function(&init), METH_VARARGS | METH_KEYWORDS,
     "__init__($self, location)\n--\n\n"
     "Start a session against whatever `list_devices` reports at this `location`"},
    {"open", c_function(&open_static), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(device)\n--\n\nStart a session against `device`"},
    // The capabilities property goes here.
    {"media_loaded", c_function(&media_loaded), METH_NOARGS, "media_loaded($self)\n--\n\nWhether a holder is loaded"},
    {"stage", c_function(&stage), METH_NOARGS, "stage($self)\n--\n\nPut the unit in the state a scan expects"},
    {"eject", c_function(&eject), METH_NOARGS,
     "eject($self)\n--\n\nGive back whatever is loaded, answering whether the unit did anything"},
    {"load", c_function(&load), METH_NOARGS,
     "load($self)\n--\n\nTake in whatever the adapter has waiting, answering whether anything came"},
    {"discover_frames", c_function(&discover_frames), METH_VARARGS | METH_KEYWORDS, discover_frames_doc},
    {"scan_frame", c_function(&scan_frame), METH_VARARGS | METH_KEYWORDS, scan_frame_doc},
    {"meter_frame", c_function(&meter_frame), METH_VARARGS | METH_KEYWORDS, meter_frame_doc},
    {"focus_frame", c_function(&focus_frame), METH_VARARGS | METH_KEYWORDS, focus_frame_doc},
    {"autofocus", c_function(&autofocus), METH_VARARGS | METH_KEYWORDS,
     "autofocus($self, x, y, color=None)\n--\n\nAutofocus on the point `(x, y)`, in frame addresses"},
    {"focus_to", c_function(&focus_to), METH_VARARGS | METH_KEYWORDS,
     "focus_to($self, position)\n--\n\n"
     "Move the lens to `position`. The position must be in `Capabilities.focus_range`"},
    {"focus_position", c_function(&focus_position), METH_NOARGS,
     "focus_position($self)\n--\n\nThe current lens position, in the units that `focus_to` uses"},
    {"icc_profile", c_function(&icc::icc_profile), METH_VARARGS | METH_KEYWORDS, icc::icc_profile_doc},
    {"close", c_function(&close_session), METH_NOARGS,
     "close($self)\n--\n\nDrop the hold on the scanner. A closed session refuses every other method"},
    {"__enter__", c_function(&enter_block), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", c_function(&exit_block), METH_VARARGS, "__exit__($self, *_args)\n--\n\n"},
};

}  // namespace

void add_session_class(nb::module_& m) {
    if (add_existing_class<PySession>(m, "Session")) return;
    auto cls = nb::class_<PySession>(m, "Session", "Session(location)\n--\n\nAn open, exclusive hold of a scanner");
    // In declared order: the constructor and open, the capabilities property, then the rest.
    constexpr std::size_t before_capabilities = 2;
    add_methods(cls, std::span(methods).first(before_capabilities));
    cls.def_prop_ro(
        "capabilities",
        [](nb::handle self) {
            return instance<PySession>(self).with(
                [](session::Session& z) -> error::Result<Capabilities> { return Capabilities::of(z.caps); });
        },
        "What the scanner says it can do");
    add_methods(cls, std::span(methods).subspan(before_capabilities));
}

}  // namespace vexlor::python
