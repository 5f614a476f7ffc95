# The kernel lane: the module against the real kernel's drivers, run inside the QEMU guest that
# tests/kernel/run-vm boots (scripts/test --all does: tests/kernel/run-vm --modules ... -- .venv/bin/python
# -m pytest tests/kernel/test_kernel.py). An emulated unit is served to the kernel through each
# link: over SCSI generic by vexlor-tcmu (the SCSI target's userspace backstore behind a local SCSI
# host, so the sg driver and the midlayer are the kernel's), over USB by the gadget server (gadgetfs
# on dummy_hcd, so usbfs and libusb are real). Each server takes --model and --log FILE, prints
# "ready NODE ..." once the kernel sees the unit, then reads lines: "hold OP [TYPE] [COUNT]" (the next
# commands with that operation code, and data type, are never answered until "release" or until
# the kernel aborts them), "held" (answers "held N"), "release", "quit"; over SCSI generic also
# "past-end hold|none" (the READ past a pass's last byte is held so). Its log gets one line per
# event: "SECONDS arrive|hold|abort|answer CDB-HEX ...".
#
# The guest runs on TCG, many times slower than the host: small crops, the lowest resolution,
# stops as early as the case allows.
import os
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

# The cases make a SCSI target, a USB gadget and pull units out: on the host they would do that
# to the machine itself.
if "vexlor.guest" not in Path("/proc/cmdline").read_text().split():
    raise RuntimeError("tests/kernel/test_kernel.py runs only inside the kernel lane's guest, "
                       "where it may make SCSI targets and USB gadgets: run tests/kernel/lane")

import vexlor  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SERVERS = {
    "sg": ROOT / "build/test/tests/kernel/vexlor-tcmu",
    "usb": ROOT / "build/test/tests/kernel/vexlor-gadget",
}
RESERVE, RELEASE, TUR, READ, GET_PARAMETER = 0x16, 0x17, 0x00, 0x28, 0xE1
IMAGE = 0x00  # READ's data type for image data
MODEL = "LS-5000"
TIME_OUT = 5  # seconds the kernel waits for a held command where a case has it give up

class Server:
    """One emulated unit served to the kernel through `link` (see the head of this file)."""

    def __init__(self, link, log, sg_options):
        argv = [str(SERVERS[link]), "--model", MODEL, "--log", str(log)]
        if link == "sg":
            for name, value in sg_options.items():
                argv += [f"--{name.replace('_', '-')}", str(value)]
        self.log = log
        self.link, self.sg_options = link, sg_options
        self.lock = threading.Lock()
        started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self._line(60).split()
        assert ready[:1] == ["ready"], f"{link} server did not come up: {ready}"
        self.node = ready[1]
        self.ready_seconds = time.monotonic() - started

    def _line(self, timeout):
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            raise AssertionError("the unit's server did not answer")
        return self.proc.stdout.readline().strip()

    def ask(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return self._line(30)

    def hold(self, op, kind=None, count=1):
        assert self.ask(f"hold {op:02x}" + ("" if kind is None else f" {kind:02x} {count}")) == "ok"

    def held(self):
        return int(self.ask("held").split()[1])

    def release(self):
        assert self.ask("release") == "ok"

    def events(self, kind):
        """The CDBs of one kind of event, in order."""
        out = []
        for line in self.log.read_text().splitlines():
            _, event, cdb = line.split()[:3]
            if event == kind:
                out.append(bytes.fromhex(cdb))
        return out

    def close(self):
        if self.proc.poll() is not None:
            return
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(60)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def ops(cdbs):
    return [c[0] for c in cdbs]


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def cut_short(call, when, cap=30):
    """Runs call() with a SIGINT sent once when() is true (or after `cap` seconds). Answers the name of
    what it raised (or "returned") and the seconds from the signal to the call's end (None when
    the call ended before any signal)."""
    ended = threading.Event()
    sent = []

    def interrupter():
        deadline = time.monotonic() + cap
        while not ended.is_set() and not when() and time.monotonic() < deadline:
            time.sleep(0.02)
        if not ended.is_set():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupter)
    t.start()
    try:
        call()
        got = "returned"
    except KeyboardInterrupt:
        got = "KeyboardInterrupt"
    except Exception as e:  # noqa: BLE001 - the case compares what was raised
        got = f"{type(e).__name__}: {e}"
    finished = time.monotonic()
    ended.set()
    t.join()
    return got, (round(finished - sent[0], 2) if sent else None)


def when_held(server, count):
    return lambda: server.held() >= count


def after(seconds):
    deadline = time.monotonic() + seconds
    return lambda: time.monotonic() >= deadline


def crop(frame, share=0.1):
    """The middle `share` of a frame each way: a few lines at the lowest resolution."""
    top, left, bottom, right = frame
    dy, dx = int((bottom - top) * (1 - share) / 2), int((right - left) * (1 - share) / 2)
    return (top + dy, left + dx, bottom - dy, right - dx)


def small_frame(s):
    return crop(s.discover_frames().frames[0])


def lowest_dpi(s):
    return s.capabilities.x_dpi_range[0]


def location_of(server):
    found = [d.location for d in vexlor.list_devices()]
    assert len(found) == 1, found
    return found[0]


def seconds(since):
    return round(time.monotonic() - since, 2)


def record(**figures):
    """What a case measured, printed before its checks so a failing run shows it too."""
    print(f"\n  measured: {figures}", flush=True)


# ---- the cases: each takes the unit's server ----

def readme_flow(server):
    """The README's flow, end to end, at the lowest resolution on a small crop."""
    times = {}
    t = time.monotonic()
    where = location_of(server)
    times["list"] = seconds(t)
    t = time.monotonic()
    with vexlor.Session(where) as s:
        times["open"] = seconds(t)
        model = s.capabilities.model
        loaded = s.media_loaded()
        s.load()
        t = time.monotonic()
        d = s.discover_frames()
        times["discover"] = seconds(t)
        frame = crop(d.frames[0])
        t = time.monotonic()
        focused = s.focus_frame(frame)
        times["focus"] = seconds(t)
        t = time.monotonic()
        r = s.scan_frame(frame, dpi=lowest_dpi(s), infrared=True, clean=True, focus="hold")
        times["scan"] = seconds(t)
        s.eject()
        t = time.monotonic()
    times["close"] = seconds(t)
    arrived = ops(server.events("arrive"))
    record(seconds=times, commands=len(arrived), scan=[r.dpi, r.rows, r.cols, r.cleaned])
    assert (model, loaded, focused[0]) == (MODEL, True, "focused")
    assert r.complete and r.ir is not None and r.cleaned is not None
    assert r.colors["red"].shape == (r.rows, r.cols) and r.rows > 0
    # The reservation is the unit's: both ends of it reached it.
    assert RESERVE in arrived and arrived[-1] == RELEASE


def twenty_cut_short(server):
    """20 commands in a row that the unit never answers, each cut short by Ctrl-C, then a scan and
    close() once the kernel has given up on them: the driver keeps at most 16 requests on a
    descriptor, replies nobody read included, and none of that may leak out as the driver's EDOM
    or stay for good."""
    s = vexlor.Session(location_of(server))
    outcomes = []
    for i in range(20):
        server.hold(GET_PARAMETER)
        outcomes.append(cut_short(s.focus_position, lambda n=i + 1: len(server.events("hold")) >= n))
    # The kernel gives up on each after the server's --time-out.
    time.sleep(TIME_OUT + 1)
    server.release()
    t = time.monotonic()
    try:
        r = s.scan_frame(small_frame(s), dpi=lowest_dpi(s), focus="hold")
        scanned = [r.complete, seconds(t)]
    except Exception as e:  # noqa: BLE001 - what it raised is the finding
        scanned = [f"{type(e).__name__}: {e}", seconds(t)]
    s.close()
    released = wait_for(lambda: ops(server.events("arrive"))[-1:] == [RELEASE], 30)
    record(cut_short=outcomes, scan=scanned, released=released)
    names = [o[0] for o in outcomes]
    # While the driver holds all it takes from us, a command may say so instead of being written.
    assert all(n == "KeyboardInterrupt" or "cut short earlier" in n for n in names), names
    assert names[:16] == ["KeyboardInterrupt"] * 16, names
    assert scanned[0] is True, scanned
    assert released


def order_after_hold(server):
    """A unit driven one command at a time: after a held command and Ctrl-C, the commands written
    later reach it in the order they were written, and each wait behind the held one answers Ctrl-C."""
    s = vexlor.Session(location_of(server))
    server.hold(GET_PARAMETER)
    held = cut_short(s.focus_position, when_held(server, 1))
    mark = len(server.events("arrive"))
    behind = [cut_short(s.media_loaded, after(1.0)), cut_short(s.focus_position, after(1.0))]
    server.release()
    t = time.monotonic()
    s.close()
    closed = seconds(t)
    released = wait_for(lambda: RELEASE in ops(server.events("arrive")[mark:]), 60)
    later = ops(server.events("arrive")[mark:])
    record(held=held, behind=behind, close=closed, arrived_after_the_held_one=[hex(op) for op in later])
    written = [TUR, GET_PARAMETER, RELEASE]
    seen = [op for op in later if op in written]
    assert released
    assert seen == sorted(seen, key=written.index), [hex(op) for op in later]
    assert held[0] == "KeyboardInterrupt"
    assert [b[0] for b in behind] == ["KeyboardInterrupt"] * 2, behind
    assert all(b[1] is not None and b[1] < 10 for b in behind), behind


def wait_behind_cut_short(server):
    """A unit driven one command at a time still holds an image READ that Ctrl-C cut short: the
    next command's wait behind it ends with that command's own time-out (GET PARAMETER's, well
    short of the READ's), saying why, rather than when the driver gives up on the READ."""
    s = vexlor.Session(location_of(server))
    frame = small_frame(s)
    server.hold(READ, IMAGE)
    stopped = cut_short(lambda: s.scan_frame(frame, dpi=lowest_dpi(s), focus="hold"), when_held(server, 1))
    t = time.monotonic()
    # A guard only: Ctrl-C at 90 s, should the wait go on to the READ's time-out.
    got = cut_short(s.focus_position, after(90), cap=90)
    waited = seconds(t)
    server.release()
    s.close()
    record(stopped=stopped, next_call=got, waited=waited)
    assert stopped[0] == "KeyboardInterrupt"
    assert got[1] is None and "still busy with a command cut short earlier" in got[0], got


def busy_node(server):
    """A plain process holding the node: the listing still names the unit (sysfs says it is one),
    a session says which process is in the way; a session in another process holding it makes
    the listing say "(in use)"."""
    node = server.node
    holder = subprocess.Popen([sys.executable, "-c", "import os, sys, time\n"
                               "fd = os.open(sys.argv[1], os.O_RDWR)\nprint('open', flush=True)\ntime.sleep(600)", node],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        t = time.monotonic()
        listed = [(d.location, d.name) for d in vexlor.list_devices()]
        listing = seconds(t)
        try:
            vexlor.Session(node).close()
            refused = "opened"
        except vexlor.DeviceBusy as e:
            refused = str(e)
    finally:
        holder.kill()
        holder.wait()
    session = subprocess.Popen([sys.executable, "-c", "import sys, time, vexlor\n"
                                "s = vexlor.Session(sys.argv[1])\nprint('open', flush=True)\ntime.sleep(600)", node],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert session.stdout.readline().strip() == "open"
        listed_held = [(d.location, d.name) for d in vexlor.list_devices()]
    finally:
        session.kill()
        session.wait()
    record(listing=listing, listed=listed, refused=refused, listed_while_a_session_holds_it=listed_held)
    assert len(listed) == 1 and listed[0][0] == node and MODEL in listed[0][1] and "(in use)" not in listed[0][1]
    assert refused == f"another process has {node} open"
    assert len(listed_held) == 1 and listed_held[0][0] == node and listed_held[0][1].endswith("(in use)")


def stalled_read(server):
    """An image READ the unit never answers: SIGINT ends the scan promptly, and the next scan
    on the same session completes."""
    s = vexlor.Session(location_of(server))
    frame = small_frame(s)
    server.hold(READ, IMAGE)
    got = cut_short(lambda: s.scan_frame(frame, dpi=lowest_dpi(s), focus="hold"), when_held(server, 1))
    server.release()
    t = time.monotonic()
    r = s.scan_frame(frame, dpi=lowest_dpi(s), focus="hold")
    again = seconds(t)
    s.close()
    record(stopped=got, next_scan=again)
    assert got[0] == "KeyboardInterrupt" and got[1] is not None and got[1] < 10, got
    assert r.complete


def pulled_out(server):
    """The unit goes away (its server quits) while an image READ is held: the scan ends promptly
    as a disconnection, close() is bounded, and a new session scans once the unit is back."""
    s = vexlor.Session(location_of(server))
    frame = small_frame(s)
    server.hold(READ, IMAGE)
    gone = []

    def pull():
        if wait_for(when_held(server, 1), 30):
            gone.append(time.monotonic())
            server.close()

    puller = threading.Thread(target=pull)
    puller.start()
    try:
        s.scan_frame(frame, dpi=lowest_dpi(s), focus="hold")
        got = "returned"
    except vexlor.ScannerError as e:
        got = f"{type(e).__name__}: {e}"
    ended = time.monotonic()
    puller.join()
    t = time.monotonic()
    s.close()
    closing = seconds(t)
    back = Server(server.link, server.log.with_name("back.log"), server.sg_options)
    try:
        with vexlor.Session(location_of(back)) as again:
            r = again.scan_frame(small_frame(again), dpi=lowest_dpi(again), focus="hold")
    finally:
        back.close()
    record(raised=got, after_pull=round(ended - gone[0], 2) if gone else None, close=closing)
    assert gone and got.startswith("TransportError") and "disconnected" in got, got
    assert ended - gone[0] < 10 and closing < 10
    assert r.complete


def stalled_look(server):
    """The READ past a pass's last byte, which a unit whose pass is over refuses at once, held for
    3 s. Over SCSI generic the look's 2 s bound is also the time-out the kernel is handed, so the
    SCSI error handler aborts that READ (ABORT TASK) at about 2 s, and nothing more: no reset, the
    pass comes back whole, the scan is stopped, and the next scan and the close find the unit as
    before."""
    def kernel_log():
        return subprocess.run(["dmesg"], capture_output=True, text=True, check=True).stdout.splitlines()

    s = vexlor.Session(location_of(server))
    frame = small_frame(s)
    t = time.monotonic()
    s.scan_frame(frame, dpi=lowest_dpi(s), focus="hold")
    normal = seconds(t)
    logged = kernel_log()
    mark = len(server.log.read_text().splitlines())
    assert server.ask("past-end hold") == "ok"

    def answer_in_3s():
        if wait_for(when_held(server, 1), 60):
            time.sleep(3)
            server.release()

    answering = threading.Thread(target=answer_in_3s)
    answering.start()
    t = time.monotonic()
    r = s.scan_frame(frame, dpi=lowest_dpi(s), focus="hold")
    looked = seconds(t)
    answering.join()
    assert server.ask("past-end none") == "ok"
    t = time.monotonic()
    again = s.scan_frame(frame, dpi=lowest_dpi(s), focus="hold")
    next_scan = seconds(t)
    s.close()
    kernel = kernel_log()[len(logged):]
    events = [line.split() for line in server.log.read_text().splitlines()[mark:]]
    held = [float(e[0]) for e in events if e[1] == "hold"]
    aborted = [(float(e[0]), bytes.fromhex(e[2])) for e in events if e[1] == "abort"]
    after = [bytes.fromhex(e[2])[0] for e in events if e[1] == "arrive" and held and float(e[0]) > held[0]]
    record(normal_scan=normal, scan_with_the_stalled_look=looked, next_scan=next_scan,
           aborted_after=[round(at - held[0], 3) for at, _ in aborted] if held else None, kernel_log=kernel)
    assert r.complete and again.complete
    # The kernel gave up on the held READ at the look's bound, and on nothing else.
    assert len(held) == 1 and [cdb[0] for _, cdb in aborted] == [READ], [e for e in events if held and float(e[0]) >= held[0]]
    assert 1.5 < aborted[0][0] - held[0] < 4, aborted
    assert not any("reset" in line.lower() for line in kernel), kernel
    # The scan was stopped (ABORT, the look at the unit), the next scan ran, the close released.
    assert after[:2] == [0xC0, TUR] and after[-1] == RELEASE, [hex(op) for op in after]


# case, link, vexlor-tcmu's options over SCSI generic
CASES = [
    pytest.param(readme_flow, "sg", {}, id="readme-sg"),
    pytest.param(readme_flow, "usb", {}, id="readme-usb"),
    pytest.param(twenty_cut_short, "sg", {"time_out": TIME_OUT}, id="twenty-cut-short-sg"),
    pytest.param(twenty_cut_short, "usb", {}, id="twenty-cut-short-usb"),
    pytest.param(order_after_hold, "sg", {"queue_depth": 1}, id="order-after-hold-sg"),
    pytest.param(wait_behind_cut_short, "sg", {"queue_depth": 1}, id="wait-behind-cut-short-sg"),
    pytest.param(busy_node, "sg", {}, id="busy-node-sg"),
    pytest.param(stalled_read, "sg", {}, id="stalled-read-sg"),
    pytest.param(stalled_read, "usb", {}, id="stalled-read-usb"),
    pytest.param(pulled_out, "sg", {}, id="pulled-out-sg"),
    pytest.param(pulled_out, "usb", {}, id="pulled-out-usb"),
    pytest.param(stalled_look, "sg", {}, id="stalled-look-sg"),
    pytest.param(stalled_look, "sg", {"queue_depth": 1}, id="stalled-look-sg-one-at-a-time"),
]


@pytest.fixture
def server(request, tmp_path):
    params = request.node.callspec.params
    srv = Server(params["link"], tmp_path / "unit.log", params["options"])
    yield srv
    srv.close()


@pytest.mark.parametrize("case, link, options", CASES)
def test_kernel(case, link, options, server):
    print(f"\n  the unit came up over {link} in {server.ready_seconds:.2f}s")
    case(server)
