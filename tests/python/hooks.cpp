// Test-only entry points into the plane conversion and the channel names, for what no scan of the
// emulated units reaches: the buffer's address, a plane of the wrong length, channels no unit has;
// and into what a clean-up cut short says stopped it, for stops no run can time.
#include <atomic>
#include <numeric>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "python/convert.hpp"
#include "python/interrupt.hpp"
#include "session/session.hpp"

namespace nb = nanobind;

NB_MODULE(vexlor_hooks, m) {
    // A plane of `length` samples counting up from 0, and the address of its buffer.
    m.def("plane", [](std::size_t length, std::size_t rows, std::size_t cols) {
        std::vector<std::uint16_t> plane(length);
        std::iota(plane.begin(), plane.end(), std::uint16_t{0});
        const auto address = reinterpret_cast<std::uintptr_t>(plane.data());
        return std::make_pair(vexlor::python::plane_to_numpy(std::move(plane), rows, cols), address);
    });
    m.def("channel_name", [](std::uint8_t code) { return vexlor::python::channel_name(code); });
    // What a clean-up of `work` ("call", "close" or "drop") cut short says stopped it, while
    // interpreter exit asks `exit` ("none", "call" or "call_and_cleanup") and Python raised nothing.
    m.def("said", [](const std::string& work, const std::string& exit) {
        using vexlor::session::Stop;
        using Work = vexlor::python::Interrupt::Work;
        const std::atomic<Stop> asked{exit == "call"               ? Stop::call
                                      : exit == "call_and_cleanup" ? Stop::call_and_cleanup
                                                                   : Stop::none};
        const Work w = work == "close" ? Work::close : work == "drop" ? Work::drop : Work::call;
        return vexlor::python::Interrupt(&asked, w).said();
    });
}
