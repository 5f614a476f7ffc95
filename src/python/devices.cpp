#include "python/devices.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "device/device.hpp"
#include "fork.hpp"
#include "python/away.hpp"
#include "python/callables.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"
#include "text.hpp"

namespace nb = nanobind;

namespace vexlor::python {

namespace away_detail {

namespace {
// Counted up by callers holding the interpreter lock and down by the work's own thread without
// it: an atomic, so that starting or ending unit work waits for no lock.
std::atomic<int> running{0};

// A forked child has only the thread that forked: none of the parent's unit work is in it, not
// even a listing or open its own thread waited for when a signal's handler forked. The child starts
// at zero and never counts that work down (UnitWork knows the process it counted in; a listing's
// thread stays in the parent), so the count never goes below zero. Below zero, it would hide the
// child's next listing or open from the exit, which would end the process while that work still
// talked to a unit.
[[maybe_unused]] const bool renewed_in_child = fork::on_child([] { running.store(0); });
}  // namespace

void started() { running.fetch_add(1); }

void finished() { running.fetch_sub(1); }

void started_elsewhere(const char* what) {
    PyErr_Format(exception_type(Exception::ScannerError),
                 "this %s belongs to the process that started it, not to a process forked from it", what);
    throw nb::python_error();
}

}  // namespace away_detail

void end_unit_work(const std::function<bool()>& stop) {
    // Each stops at its next look for a signal: at most the command in flight is left.
    constexpr auto LOOK_EVERY = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto last_asked = std::chrono::steady_clock::now();
    while (away_detail::running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(LOOK_EVERY);
        if (std::chrono::steady_clock::now() - last_asked < Interrupt::CHECK_EVERY) continue;
        last_asked = std::chrono::steady_clock::now();
        if (stop()) return;
    }
}

namespace {

PyObject* device_repr(PyObject* self) {
    return entry([&] {
        const auto& d = instance<device::Device>(self);
        return nb::cast("Device(" + text::quoted(device::to_string(d.attach)) + ")");
    });
}

// Without the interpreter lock: other threads run while the units are probed.
PyObject* list_devices(PyObject*, PyObject*) {
    return entry([] {
        return nb::cast(
            away<std::vector<device::Device>>([](const std::atomic<bool>& stop) { return device::list(&stop); }, "listing"));
    });
}

PyMethodDef list_devices_def{"list_devices", c_function(&list_devices), METH_NOARGS,
                             "list_devices()\n--\n\nEvery scanner this library thinks it can drive"};

}  // namespace

void add_device_class(nb::module_& m) {
    if (add_existing_class<device::Device>(m, "Device")) return;
    // Instances come from list_devices only.
    class_without_constructor<device::Device>(m, "Device", "A scanner this library found, and can open",
                                              {{Py_tp_repr, reinterpret_cast<void*>(&device_repr)}})
        .def_prop_ro(
            "location", [](const device::Device& d) { return device::to_string(d.attach); }, "Where it is")
        .def_prop_ro(
            "name", [](const device::Device& d) { return d.name(); }, "What to show a person");
}

void add_list_devices(nb::module_& m) { add_function(m, list_devices_def); }

}  // namespace vexlor::python
