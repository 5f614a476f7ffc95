#include "python/numpy.hpp"

#include <atomic>
#include <memory>
#include <semaphore>

#include <nanobind/nanobind.h>

#include "fork.hpp"
#include "python/interrupt.hpp"
#include "python/lock.hpp"

namespace nb = nanobind;

namespace vexlor::python {

namespace {

// Python runs signal handlers on its main thread only, between the bytecodes of whatever runs
// there. A handler that raises inside NumPy's initialisation leaves NumPy half made, and it cannot
// be initialised a second time in the process. So the main thread does not import it itself: a
// thread of its own does, and the main thread waits, running the handlers as they come. Only a
// main thread inside an import of its own imports NumPy itself (see `aside`).

constexpr const char* import_capsule = "vexlor.numpy.Import";

// One import, shared by the thread that runs it and the caller that waits for it. The failure is
// the caller's once `phase` is Done, the thread's to drop when the caller left first.
struct Import {
    enum Phase { Running, Done, Abandoned };
    std::binary_semaphore finished{0};
    std::atomic<Phase> phase{Running};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    // Drops the failure; with the interpreter lock.
    void drop() {
        Py_CLEAR(type);
        Py_CLEAR(value);
        Py_CLEAR(traceback);
    }
    // The caller leaves the import to itself; with the interpreter lock.
    void abandon() {
        if (phase.exchange(Abandoned) == Done) drop();
    }
};

// The import thread's target: no handler runs there, so nothing cuts the import short.
PyObject* run_import(PyObject* capsule, PyObject*) {
    auto* shared = static_cast<std::shared_ptr<Import>*>(PyCapsule_GetPointer(capsule, import_capsule));
    if (!shared) return nullptr;
    Import& import = **shared;
    PyObject* numpy = PyImport_ImportModule("numpy");
    Py_XDECREF(numpy);
    if (!numpy) PyErr_Fetch(&import.type, &import.value, &import.traceback);
    // Left: the next call imports again, and hears why for itself.
    if (import.phase.exchange(Import::Done) == Import::Abandoned) import.drop();
    import.finished.release();
    Py_RETURN_NONE;
}

PyMethodDef run_import_def = {"import_numpy", run_import, METH_NOARGS, nullptr};

// Whether a module in sys.modules is still being imported (by another thread, or the import a
// caller stopped waiting for): 1 yes, 0 no, -1 with an exception set.
int initialising(PyObject* module) {
    PyObject* module_spec = PyObject_GetAttrString(module, "__spec__");
    PyObject* flag = module_spec ? PyObject_GetAttrString(module_spec, "_initializing") : nullptr;
    Py_XDECREF(module_spec);
    if (!flag) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    const int on = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    return on;
}

// Python's import holds a lock of its own for each module while it loads it, and keeps them in
// importlib's table by module name (as weak references). Who holds one says which thread imports
// that module. Each answer is 0 or false when the table cannot be read.

// The thread holding the import lock that `ref` refers to; 0 when none does.
unsigned long owner_of(nb::handle ref) {
    nb::object lock = ref();
    if (lock.is_none()) return 0;
    nb::object owner = nb::getattr(lock, "owner", nb::none());
    return owner.is_none() ? 0 : nb::cast<unsigned long>(owner);
}

nb::object import_locks() {
    nb::object importlib = nb::steal(PyImport_GetModule(nb::str("_frozen_importlib").ptr()));
    if (!importlib) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::getattr(importlib, "_module_locks", nb::none());
}

// Who holds NumPy's import lock.
unsigned long numpy_importer() {
    try {
        nb::object locks = import_locks();
        if (!PyDict_Check(locks.ptr())) return 0;
        nb::handle ref = PyDict_GetItemWithError(locks.ptr(), nb::str("numpy").ptr());
        if (!ref) {
            if (PyErr_Occurred()) throw nb::python_error();
            return 0;
        }
        return owner_of(nb::borrow(ref));
    } catch (nb::python_error&) {
        return 0;
    } catch (nb::cast_error&) {
        return 0;
    }
}

// Whether the calling thread is inside an import: it holds a module's import lock.
bool inside_an_import() {
    try {
        nb::object locks = import_locks();
        if (!PyDict_Check(locks.ptr())) return false;
        // A copy: looking at a lock can run a collection, which may drop entries of the table.
        nb::object refs = nb::steal(PyDict_Values(locks.ptr()));
        if (!refs) throw nb::python_error();
        const unsigned long self = PyThread_get_thread_ident();
        for (nb::handle ref : refs) {
            if (owner_of(ref) == self) return true;
        }
        return false;
    } catch (nb::python_error&) {
        return false;
    } catch (nb::cast_error&) {
        return false;
    }
}

// In a forked child: a thread of the parent held NumPy's import lock at the fork. That thread is
// not in the child, so NumPy's import there never ends and anyone importing it waits for good.
bool cut_off = false;  // guarded by the interpreter lock

void refuse_cut_off() {
    PyErr_SetString(PyExc_ImportError,
                    "numpy was being imported by another thread when this process was forked, and cannot be "
                    "imported in it; import numpy before forking");
}

PyObject* after_fork_in_child(PyObject*, PyObject*) {
    const unsigned long importer = numpy_importer();
    cut_off = importer != 0 && importer != PyThread_get_thread_ident();
    Py_RETURN_NONE;
}

PyMethodDef after_fork_def = {"_numpy_after_fork", after_fork_in_child, METH_NOARGS, nullptr};

bool import_here() {
    // On a thread other than the main one, the import may let go of the interpreter lock and come
    // back once the runtime finalises.
    PyObject* numpy = parks_if_ended([] { return PyImport_ImportModule("numpy"); });
    Py_XDECREF(numpy);
    return numpy != nullptr;
}

// Whether the import may run aside: on the main thread, while the interpreter still waits for its
// threads at exit (once that wait has begun, a thread started would be cut off by the exit), and
// when the caller is not inside an import itself (NumPy's import, or an import hook it runs, may
// need a module the caller is importing: it would wait for the caller, which waits for it).
// 1 yes, 0 no, -1 with an exception set.
int aside() {
    try {
        nb::object main = nb::module_::import_("threading").attr("main_thread")();
        if (nb::cast<unsigned long>(main.attr("ident")) != PyThread_get_thread_ident()) return 0;
        if (!nb::cast<bool>(main.attr("is_alive")())) return 0;
        return inside_an_import() ? 0 : 1;
    } catch (nb::python_error& e) {
        e.restore();
        return -1;
    }
}

bool import_aside() {
    auto shared = std::make_shared<Import>();
    nb::object thread;
    try {
        auto* owned = new std::shared_ptr<Import>(shared);
        nb::object capsule = nb::steal(PyCapsule_New(owned, import_capsule, [](PyObject* c) {
            delete static_cast<std::shared_ptr<Import>*>(PyCapsule_GetPointer(c, import_capsule));
        }));
        if (!capsule) {
            delete owned;
            throw nb::python_error();
        }
        nb::object target = nb::steal(PyCFunction_New(&run_import_def, capsule.ptr()));
        if (!target) throw nb::python_error();
        // Not a daemon: the interpreter waits for it at exit, so the import is never cut off there.
        thread = nb::module_::import_("threading")
                     .attr("Thread")(nb::arg("target") = target, nb::arg("name") = "vexlor numpy import",
                                     nb::arg("daemon") = false);
        thread.attr("start")();
    } catch (nb::python_error& e) {
        // A handler raised (as the thread started, perhaps): the import, if started, goes on alone.
        e.restore();
        shared->abandon();
        return false;
    }
    Interrupt interrupt;
    const fork::Owner started_in;
    bool forked = false;
    {
        Released release;
        // Only an exception a handler raised ends the wait early; the import ends on its own. A
        // handler that forked leaves the child without the import's thread: nothing to wait for.
        while (!shared->finished.try_acquire_for(Interrupt::CHECK_EVERY)) {
            const bool stop = interrupt.check();
            if (stop && interrupt.fired()) break;
            if ((forked = !started_in.here())) break;
        }
    }
    if (interrupt.fired() || forked) {
        shared->abandon();
        if (!interrupt.fired()) {
            // Where that thread held NumPy's import lock at the fork, the child cannot have NumPy
            // (`cut_off`); otherwise it imports NumPy itself.
            return import_numpy();
        }
        try {
            interrupt.raise();
        } catch (nb::python_error& e) {
            e.restore();
        }
        return false;
    }
    if (shared->type) {
        PyErr_Restore(shared->type, shared->value, shared->traceback);
        shared->type = shared->value = shared->traceback = nullptr;
        return false;
    }
    // Done: the thread is at its end, and gone once joined.
    PyObject* joined = PyObject_CallMethod(thread.ptr(), "join", nullptr);
    Py_XDECREF(joined);
    return joined != nullptr;
}

}  // namespace

bool import_numpy() {
    // A signal that came before is raised before anything is imported.
    if (PyErr_CheckSignals() != 0) return false;
    nb::object numpy = nb::borrow(PyDict_GetItemWithError(PyImport_GetModuleDict(), nb::str("numpy").ptr()));
    if (!numpy && PyErr_Occurred()) return false;
    // None there blocks the import: the import system raises ImportError for it.
    if (numpy.is_none()) return import_here();
    if (numpy) {
        const int partly = initialising(numpy.ptr());
        if (partly < 0) return false;
        if (partly == 0) return true;
    }
    if (cut_off) {
        refuse_cut_off();
        return false;
    }
    switch (aside()) {
        case 1: return import_aside();
        case 0: return import_here();  // no handler runs here, the interpreter is ending, or inside an import
        default: return false;
    }
}

void watch_forks() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    try {
        nb::object hook = nb::steal(PyCFunction_New(&after_fork_def, nullptr));
        if (!hook) throw nb::python_error();
        nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_child") = hook);
    } catch (nb::python_error&) {
        // Without it a child only waits where it would have anyway.
    }
}

}  // namespace vexlor::python
