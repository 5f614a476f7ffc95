// The extension module: its members are added in a fixed order, classes first, then the
// functions, then the exception classes.
#include <atomic>
#include <cstdint>
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "python/capabilities.hpp"
#include "python/devices.hpp"
#include "python/errors.hpp"
#include "python/logging.hpp"
#include "python/numpy.hpp"
#include "python/scanning.hpp"
#include "python/session.hpp"

namespace nb = nanobind;

namespace vexlor::python {

namespace {

// The module's state is the process's, not an interpreter's: its exception types, its class
// objects, its exit handler and its list of open sessions. So one interpreter, the first to load
// it, has it for the life of the process (interpreter ids are never reused).
std::atomic<std::int64_t> owner{-1};
nb::detail::nb_internals* owner_bindings = nullptr;

// Each interpreter runs the module's execution step (the module is made the multi-phase way), and
// nanobind has pointed the module's bindings at this interpreter's records before the step's own
// code runs: another interpreter gets them back to the owner's and is refused.
void claim_interpreter() {
    const std::int64_t here = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t first = -1;
    if (owner.compare_exchange_strong(first, here) || first == here) {
        owner_bindings = nb::detail::internals;
        return;
    }
    nb::detail::internals = owner_bindings;
    throw std::runtime_error(
        "vexlor works in one interpreter of a process, and another interpreter of this process loaded it first");
}

}  // namespace

void vexlor_module(nb::module_& m) {
    watch_exit();
    watch_forks();
    add_device_class(m);
    add_capabilities_class(m);
    add_session_class(m);
    add_scan_result_class(m);
    add_discovery_class(m);
    add_list_devices(m);
    add_init_logging(m);
    add_exceptions(m);
}

}  // namespace vexlor::python

// A C++ exception other than Python's own leaves the step as an ImportError with its text.
NB_MODULE(vexlor, m) {
    vexlor::python::claim_interpreter();
    m.attr("__doc__") = "";
    vexlor::python::vexlor_module(m);
}
