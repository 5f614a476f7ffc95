# A user script with three calls the module refuses at run time; type checkers must refuse them
# too. Each such line ends in "# wrong:" and the error codes mypy and pyright give it.
import vexlor

with vexlor.Session(vexlor.list_devices()[0].location) as s:
    d = s.discover_frames()
    top, left, bottom, right = d.frames[0]
    r = s.scan_frame((top, left, bottom, right), dpi=1000, focus="hold")
    print(r.rows, r.cols, r.focused)
    s.scan_frame(d.frames[0], focus=0.5)  # wrong: arg-type reportArgumentType
    s.scan_frame([top, left, bottom, right])  # wrong: arg-type reportArgumentType

print(vexlor.Device())  # wrong: call-arg reportCallIssue
