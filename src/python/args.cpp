/*
 * Converts Python call arguments to C++ values and raises Python exceptions. Each failing path
 * sets the Python error indicator and then throws `nb::python_error` so that the binding layer
 * passes the exception on. `unsigned_arg` builds on `index_arg`, which uses `integer_like` to
 * refuse NumPy bools.
 */
#include "python/args.hpp"

namespace nb = nanobind;

namespace vexlor::python {

// The message names the argument's type as CPython reports it.
void type_error(const char* function, const char* argument, const char* expected, nb::handle got) {
    PyErr_Format(PyExc_TypeError, "%s(): argument '%s' must be %s, not %s", function, argument, expected,
                 Py_TYPE(got.ptr())->tp_name);
    throw nb::python_error();
}

bool is_numpy_bool(PyObject* o) {
    // Only looks up modules already imported and never imports NumPy; a missing module clears any
    // lookup error and answers false.
    PyObject* numpy = PyImport_GetModule(nb::str("numpy").ptr());
    if (!numpy) {
        PyErr_Clear();
        return false;
    }
    PyObject* type = PyObject_GetAttrString(numpy, "bool_");
    Py_DECREF(numpy);
    if (!type) {
        PyErr_Clear();
        return false;
    }
    // By the type alone: an isinstance() could run the caller's __class__.
    const bool is = PyType_Check(type) && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
    Py_DECREF(type);
    return is;
}

bool integer_like(PyObject* o) {
    return PyLong_Check(o) || (PyIndex_Check(o) && !is_numpy_bool(o));
}

nb::object index_arg(const char* function, const char* argument, nb::handle value) {
    // Exact ints and int subclasses, bool included, are returned as a new reference without
    // calling __index__.
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    if (!integer_like(value.ptr())) type_error(function, argument, "int", value);
    // A null result means __index__ raised, and its exception is raised as it stands.
    nb::object number = nb::steal(PyNumber_Index(value.ptr()));
    if (!number.is_valid()) throw nb::python_error();
    return number;
}

std::uint64_t unsigned_arg(const char* function, const char* argument, nb::handle value, std::uint64_t max) {
    const nb::object number = index_arg(function, argument, value);
    const unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
    // -1 together with a set error means the value was negative or above 64 bits, e.g. -1 or
    // 2**64; that error is replaced by an OverflowError giving the range.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s(): argument '%s' must be an integer from 0 to %llu", function, argument,
                     static_cast<unsigned long long>(max));
        throw nb::python_error();
    }
    // For example, with max 255, a value of 256 raises "must be an integer from 0 to 255".
    if (v > max) {
        PyErr_Format(PyExc_OverflowError, "%s(): argument '%s' must be an integer from 0 to %llu", function, argument,
                     static_cast<unsigned long long>(max));
        throw nb::python_error();
    }
    return v;
}

void raise_message(PyObject* type, const std::string& message) {
    // "replace" keeps invalid UTF-8 from failing the decode. If the decode still fails, its own
    // error is the one raised.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

std::string str_arg(const char* function, const char* argument, nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) type_error(function, argument, "str", value);
    Py_ssize_t size = 0;
    // The buffer belongs to the string object, so it is copied. Strings holding lone surrogates
    // fail here, and their UnicodeEncodeError is raised.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) throw nb::python_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace vexlor::python
