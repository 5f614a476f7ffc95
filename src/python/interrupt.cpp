#include "python/interrupt.hpp"

#include <algorithm>

#include "python/lock.hpp"
#include "session/session.hpp"

namespace nb = nanobind;

namespace vexlor::python {

namespace {
thread_local Interrupt* current = nullptr;
thread_local int callbacks = 0;
}  // namespace

Interrupt::~Interrupt() {
    if (!type_) return;
    Acquired gil;
    if (!gil.held()) return;  // interpreter exit: left to the process's end
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

Stop Interrupt::current() const {
    // Once the work is clean-up, any exception Python raised reaches it.
    const Stop asked = raised_ == 0                          ? Stop::none
                       : raised_ == 1 && work_ == Work::call ? Stop::call
                                                             : Stop::call_and_cleanup;
    return std::max(asked, exit_level());
}

Stop Interrupt::exit_level() const {
    Stop asked = exit_ ? exit_->load() : Stop::none;
    if (shut_out_) asked = std::max(asked, Stop::call);
    // The exit's own stop is for calls and opens; a close or a drop lets go of the unit as it is.
    return work_ != Work::call && asked == Stop::call ? Stop::none : asked;
}

Stop Interrupt::level() {
    if (std::chrono::steady_clock::now() - last_ < CHECK_EVERY) return current();
    return level_now();
}

Stop Interrupt::level_now() {
    // Once the exit asks a stop this thread no longer takes the interpreter lock.
    if (shut_out_ || (exit_ && exit_->load() != Stop::none)) return current();
    last_ = std::chrono::steady_clock::now();
    Acquired gil;
    if (!gil.held()) {
        shut_out_ = true;
        return current();
    }
    look();
    return current();
}

bool Interrupt::check() { return level() != Stop::none; }

std::string Interrupt::said() const {
    // The first exception Python raised stands for what stopped the work.
    if (type_) return std::string("interrupted by ") + PyExceptionClass_Name(type_);
    const Stop exiting = exit_level();
    return exiting == Stop::none ? std::string() : said_at_exit(exiting);
}

std::string said_at_exit(Stop level) {
    return level == Stop::call_and_cleanup ? "interrupted during interpreter exit" : "stopped by interpreter exit";
}

bool Interrupt::check_held() {
    look();
    return current() != Stop::none;
}

void Interrupt::look() {
    if (work_ != Work::drop) {
        // Only the main thread runs signal handlers; elsewhere this answers 0 at once.
        if (PyErr_CheckSignals() != 0) keep_error();
        return;
    }
    // A drop can come at any point of its caller, an exception of the caller's already set.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyErr_CheckSignals() != 0) keep_error();
    PyErr_Restore(type, value, traceback);
}

bool Interrupt::keep_if_fatal() {
    if (!PyErr_Occurred()) return false;
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return false;
    }
    keep_error();
    return true;
}

void Interrupt::keep_error() {
    ++raised_;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type_) {
        // The first one stands; a second Ctrl-C while stopping says nothing new.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    type_ = type;
    value_ = value;
    traceback_ = traceback;
}

void Interrupt::raise() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw nb::python_error();
}

namespace {

struct Handed {
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
};

// Run by Python on the main thread between bytecodes: raises there, as a signal handler does.
int raise_handed(void* arg) {
    auto* handed = static_cast<Handed*>(arg);
    PyErr_Restore(handed->type, handed->value, handed->traceback);
    delete handed;
    return -1;
}

}  // namespace

void Interrupt::hand_back() {
    if (!type_) return;
    auto* handed = new Handed{type_, value_, traceback_};
    type_ = value_ = traceback_ = nullptr;
    if (Py_AddPendingCall(&raise_handed, handed) == 0) return;
    // Python's queue of such calls is full: the exception is reported where it cannot be raised.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Restore(handed->type, handed->value, handed->traceback);
    delete handed;
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

bool Handover::leave() {
    std::uint64_t seen = state_.load();
    while (seen != TAKEN) {
        if (state_.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
}

bool Handover::take(std::uint64_t mark) { return in_callback(mark) && state_.compare_exchange_strong(mark, TAKEN); }

Interrupt* current_interrupt() { return current; }

CurrentInterrupt::CurrentInterrupt(Interrupt& interrupt) : previous_(current) { current = &interrupt; }
CurrentInterrupt::~CurrentInterrupt() { current = previous_; }

InCallback::InCallback() { ++callbacks; }
InCallback::~InCallback() { --callbacks; }
bool InCallback::active() { return callbacks > 0; }

}  // namespace vexlor::python
