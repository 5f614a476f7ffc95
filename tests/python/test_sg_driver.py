# The SCSI generic path as the kernel's driver runs it, on the emulated node: a unit whose device
# goes away in the middle of a pass, and a node another process holds while it is listed and opened.
import pytest

from test_interrupt import SIGNALS
from test_scan_film import TRUTH
from test_session import PRELUDE, code

GONE = "io error: No such device (it may have been disconnected)"


# How the unit goes: while the unit holds an image READ (the wait ends on the node's hang-up), or
# between commands (the next write is refused).
@pytest.mark.serial("the error and close() each within 3 s, on the wall clock")
@pytest.mark.parametrize("held", [True, False], ids=["during-a-held-read", "between-reads"])
def test_pulling_the_unit_out_in_the_middle_of_a_pass_over_sg(emulated, held):
    out = emulated(code(PRELUDE, TRUTH, SIGNALS, f"""
        import threading
        u = tb.add_sg('sg0', 'LS-9000')
        import vexlor
        s = vexlor.Session('/dev/sg0')
        frame = film_frame(u, 0.5)
        if {held!r}:
            u.script_image(stall_at=2, stall='data')
        else:
            u.script_image(rate=1_000_000)
        pulled = []

        def pull():
            pulled.append(time.monotonic())
            tb.remove_sg('sg0')

        threading.Timer(0.5, pull).start()
        try:
            s.scan_frame(frame, dpi=1000, exposures={{}}, focus='hold')
            got = ['returned', '']
        except vexlor.ScannerError as e:
            got = [type(e).__name__, str(e)]
        took = round(time.monotonic() - pulled[0], 3)
        began = time.monotonic()
        s.close()
        closing = round(time.monotonic() - began, 3)
        # Back again; the kernel gives it a new node while the old one's name is still held.
        tb.add_sg('sg1', 'LS-9000')
        listed = [d.location for d in vexlor.list_devices()]
        with vexlor.Session('/dev/sg1') as again:
            model = again.capabilities.model
        result = [got, took, closing, listed, model]
    """), timeout=120).result
    got, took, closing, listed, model = out
    print(f"\nSG unit pulled out {'during a held READ' if held else 'between READs'}: "
          f"{got[0]} {took} s after, close() {closing} s")
    assert got == ["TransportError", GONE]
    assert took < 3  # not the READ's time-out
    assert closing < 3
    assert listed == ["/dev/sg1"]
    assert model == "LS-9000"


# The kernel's record of the device (sysfs) names the unit behind a node that cannot be opened.
HELD = [
    # what is behind the node, how another process holds it, listed as, a session's error
    ("tb.add_sg('sg0', 'LS-4000')", "lock", [["/dev/sg0", "LS-4000 (in use)"]],
     ["DeviceBusy", "another process has /dev/sg0 open"]),
    ("tb.add_sg('sg0', None)", "lock", [], None),
    ("tb.add_sg('sg0', 'LS-4000', device_type=5)", "lock", [], None),
    # A plain open keeps out only an exclusive open, as the driver does: the probe asks the unit as
    # usual, a session is refused.
    ("tb.add_sg('sg0', 'LS-4000')", "open", [["/dev/sg0", "VEXEMU LS-4000 ED"]],
     ["DeviceBusy", "another process has /dev/sg0 open"]),
    # Another listing's probe holds the node shared: this probe gets in, a session does not.
    ("tb.add_sg('sg0', 'LS-4000')", "probe", [["/dev/sg0", "VEXEMU LS-4000 ED"]],
     ["DeviceBusy", "another process has /dev/sg0 open"]),
]


@pytest.mark.parametrize("add, hold, expected, refused", HELD, ids=["scanner", "disk", "type-5", "plain-open", "probing"])
def test_a_node_another_process_holds(emulated, add, hold, expected, refused):
    out = emulated(code(PRELUDE, f"""
        import fcntl
        u = {add}
        import vexlor
        held = os.open(os.path.join(tb.dev_dir(), 'sg0'), os.O_RDWR)
        if {hold!r} != 'open':
            fcntl.flock(held, (fcntl.LOCK_EX if {hold!r} == 'lock' else fcntl.LOCK_SH) | fcntl.LOCK_NB)
        listed = [[d.location, d.name] for d in vexlor.list_devices()]
        refused = None
        if listed:
            try:
                vexlor.Session('/dev/sg0').close()
                refused = ['opened', '']
            except vexlor.ScannerError as e:
                refused = [type(e).__name__, str(e)]
        result = [listed, refused]
    """)).result
    assert out == [expected, refused]


# A process with no controlling terminal that opens a character device which is a terminal takes
# it as its own, and is hung up when the device goes; the emulated node is one (a pty), and
# nothing of ours may lean on a real node not being one. Listing probes the node, a session holds it.
def test_a_process_without_a_terminal_does_not_take_the_node_as_its_terminal(emulated):
    out = emulated(code(PRELUDE, """
        os.setsid()
        u = tb.add_sg('sg0', 'LS-9000')
        import vexlor

        def terminal():
            return int(open('/proc/self/stat').read().rsplit(')', 1)[1].split()[4])

        listed = [d.location for d in vexlor.list_devices()]
        after_listing = terminal()
        with vexlor.Session('/dev/sg0') as s:
            in_session = terminal()
            model = s.capabilities.model
        result = [listed, after_listing, in_session, model]
    """)).result
    assert out == [["/dev/sg0"], 0, 0, "LS-9000"]
