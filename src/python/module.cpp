// The extension module: its members are added in a fixed order, classes first, then the
// functions, then the exception classes.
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
// objects, its exit handler and its list of open sessions. So it works in the main interpreter
// alone. That one is the last to end, and it runs its exit handlers before the runtime begins
// to finalise, while threads can still take the interpreter lock: the exit can wait for them
// and let go of their units. A sub-interpreter still alive then is ended during finalisation,
// when a thread of it that lets go of the lock is ended by CPython (unwound) as it takes the
// lock back: its exit could not wait for anything, nor its sessions let go of their units.
nb::detail::nb_internals* main_bindings = nullptr;

// Each interpreter runs the module's execution step (the module is made the multi-phase way), and
// nanobind has pointed the module's bindings at this interpreter's records before the step's own
// code runs: a sub-interpreter gets them back to the main one's (none, before its import) and
// is refused.
void claim_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        main_bindings = nb::detail::internals;
        return;
    }
    nb::detail::internals = main_bindings;
    throw std::runtime_error("vexlor works in the main interpreter of a process, not in a sub-interpreter");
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
