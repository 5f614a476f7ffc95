# A user script that computes its integers with NumPy. The module takes them as the ints they
# stand for, but the stubs say int: a type checker refuses a NumPy integer whose type it knows
# (each such line ends in "# wrong:" and the codes mypy and pyright give it) and passes one read
# out of an array, which NumPy types as Any, or one turned into an int.
import numpy
import vexlor

with vexlor.Session(vexlor.list_devices()[0].location) as s:
    d = s.discover_frames()
    corners = numpy.array(d.frames[0])
    top, left, bottom, right = corners
    low, high = s.capabilities.focus_range
    middle = numpy.int64((low + high) // 2)
    r = s.scan_frame((top, left, bottom, right), dpi=numpy.int64(1000))  # wrong: arg-type reportArgumentType
    s.scan_frame(d.frames[0], dpi=int(numpy.int64(1000)), exposures=r.exposures)
    s.focus_to(numpy.uint16(middle))  # wrong: arg-type reportArgumentType
    s.focus_to(int(middle))
    s.focus_frame(d.frames[0], focus=middle)  # wrong: arg-type reportArgumentType
    s.autofocus(corners[1], corners[0])
    s.scan_frame(d.frames[0], exposures={"red": numpy.int64(5000)})  # wrong: dict-item reportArgumentType
    print(r.rows, r.cols, s.focus_position())
