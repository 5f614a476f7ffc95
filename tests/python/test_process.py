# The module among the other threads and processes of a program: listing without holding up the
# interpreter, a unit another process holds, a forked child's copy of a session, and interpreter
# exit while a daemon thread is inside a call.
import json
import subprocess
import sys
import time

import pytest

from test_interrupt import SIGNALS
from test_session import PRELUDE, code, unit_for


@pytest.mark.serial("KeyboardInterrupt within 3 s, an open within 2 s, and a thread that ticks 20 times in a second")
def test_listing_lets_other_threads_run_and_answers_ctrl_c(emulated):
    # Three units that never answer INQUIRY: each would hold its probe for the 5 s time-out.
    out = emulated(code(PRELUDE, SIGNALS, """
        for port in (1, 2, 3):
            tb.add_usb('LS-50', 1, [port]).mute()
        tb.add_usb('LS-5000', 1, [4])
        import vexlor
        ticks, done = [0], threading.Event()

        def tick():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0.01)

        threading.Thread(target=tick, daemon=True).start()
        interrupt_in(1.0)
        got = outcome(vexlor.list_devices)
        done.set()
        # The probe in flight was cut short too: it no longer holds up an open for its time-out.
        began = time.monotonic()
        vexlor.Session('usb:001-4').close()
        result = got + [ticks[0], round(time.monotonic() - began, 3)]
    """)).result
    raised, after_signal, ticks, opening = out
    print(f"KeyboardInterrupt {after_signal} s after SIGINT; {ticks} ticks of 10 ms in the first second; "
          f"an open then took {opening} s")
    assert raised == "KeyboardInterrupt"
    assert after_signal < 3
    assert opening < 2
    # A ticker that got the interpreter lock once while the listing ran would count 1.
    assert ticks > 20


@pytest.mark.serial("each open ends within 3 s, on the wall clock")
def test_opening_a_location_asks_only_the_unit_there(emulated):
    # A silent unit elsewhere costs nothing: it is not asked who it is, nor is any other node.
    out = emulated(code(PRELUDE, """
        silent = tb.add_usb('LS-50', 1, [2])
        silent.mute()
        usb = tb.add_usb('LS-5000', 1, [3])
        sg = tb.add_sg('sg0', 'LS-4000')
        other = tb.add_sg('sg1', 'LS-8000')
        import vexlor
        result = []
        for where in ['usb:001-3', 'USB:001-3', '/dev/sg0', '/DEV/SG0']:
            start = time.monotonic()
            with vexlor.Session(where) as s:
                model = s.capabilities.model
            result.append([where, model, round(time.monotonic() - start, 2)])
        result.append([len(silent.log()), len(other.log())])
    """)).result
    *opened, (silent_sent, other_sent) = out
    print("opening took", {where: took for where, _, took in opened})
    assert [[where, model] for where, model, _ in opened] == [
        ["usb:001-3", "LS-5000"], ["USB:001-3", "LS-5000"], ["/dev/sg0", "LS-4000"], ["/DEV/SG0", "LS-4000"]]
    assert all(took < 3 for _, _, took in opened)
    assert silent_sent == other_sent == 0


def test_a_node_another_process_holds_is_in_use(emulated):
    # umockdev ignores O_EXCL on a faked node: the other holder here is a lock on the node, which
    # the module takes besides its exclusive open.
    out = emulated(code(PRELUDE, """
        import fcntl
        u = tb.add_sg('sg0', 'LS-4000')
        import vexlor
        held = os.open(os.path.join(tb.dev_dir(), 'sg0'), os.O_RDWR)
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        listed = [[d.location, d.name] for d in vexlor.list_devices()]
        try:
            vexlor.Session('/dev/sg0')
            refused = ['opened', '']
        except vexlor.ScannerError as e:
            refused = [type(e).__name__, str(e)]
        sent = len(u.log())
        os.close(held)
        # The emulator keeps the node's pty open too: only the session's descriptor is looked at.
        node = os.path.realpath(os.path.join(tb.dev_dir(), 'sg0'))
        def on_node():
            return {fd for fd in os.listdir('/proc/self/fd') if os.path.realpath(f'/proc/self/fd/{fd}') == node}
        emulator_own = on_node()
        s = vexlor.Session('/dev/sg0')
        # The session's descriptor is not handed to programs the process starts.
        flags = []
        for fd in on_node() - emulator_own:
            with open(f'/proc/self/fdinfo/{fd}') as info:
                flags.append(int(info.read().split('flags:')[1].split()[0], 8))
        result = [listed, refused, sent, [bool(f & os.O_CLOEXEC) for f in flags]]
    """)).result
    listed, refused, sent, cloexec = out
    # Named from the kernel's record of the device, as the node cannot be asked.
    assert listed == [["/dev/sg0", "LS-4000 (in use)"]]
    assert refused == ["DeviceBusy", "another process has /dev/sg0 open"]
    assert sent == 0
    assert cloexec == [True]


# What a forked child does with its copy of the session after a call on it was refused.
CHILD = {
    "exit": "",  # left to interpreter exit
    "drop": "del s\ngc.collect()",
    "close": "s.close()",
}


@pytest.mark.serial("the child ends within 3 s of the fork, on the wall clock")
@pytest.mark.parametrize("child", list(CHILD))
@pytest.mark.parametrize("model", ["LS-50", "LS-4000"], ids=["usb", "sg"])
def test_a_forked_child_leaves_the_unit_to_its_parent(emulated, model, child):
    out = emulated(code(PRELUDE, unit_for(model), f"""
        import gc
        import vexlor
        s = vexlor.Session(where)
        n = len(u.log())
        r, w = os.pipe()
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                s.media_loaded()
                said = ['answered', '']
            except vexlor.ScannerError as e:
                said = [type(e).__name__, str(e)]
            exec({CHILD[child]!r})
            os.write(w, json.dumps(said).encode())
            os.close(w)
            sys.exit(0)
        os.close(w)
        said = json.loads(os.read(r, 4096) or b'null')
        _, status = os.waitpid(pid, 0)
        took = round(time.monotonic() - start, 2)
        sent = u.opcodes()[n:]
        try:
            vexlor.Session(where)
            second = 'opened'
        except vexlor.ScannerError as e:
            second = type(e).__name__
        result = [said, os.waitstatus_to_exitcode(status), took, sent, s.media_loaded(), u.reserved, second]
    """)).result
    said, status, took, sent, answered, reserved, second = out
    print(f"the child ended {took} s after the fork")
    assert said == ["ScannerError", "this session belongs to the process that opened it, not to a process forked from it"]
    assert status == 0 and took < 3
    # Nothing reached the unit from the child; the parent keeps it, and a second session is turned away.
    assert sent == []
    assert answered is True and reserved is True
    assert second == "DeviceBusy"


# A daemon thread inside a call when the interpreter exits: the unit's script, and the call.
AT_EXIT = {
    "scan": ("u.script_image(rate=300_000)", "s.scan_frame(F, exposures={}, focus='hold')"),
    "callback": ("u.script_image(rate=300_000)",
                 "s.scan_frame(F, exposures={}, focus='hold', progress=lambda *a: time.sleep(0.01))"),
    "wait": ("u.takes(0xA0, 1_000_000)", "s.autofocus(100, 200)"),
    "open": ("s.close(); u.not_ready([(1, 1_000_000)])", "vexlor.Session(where)"),
    # The close's RELEASE waits for the unit through the exit's start.
    "close": ("u.not_ready([(1, 10)])", "s.close()"),
}

EXIT_SNIPPET = """
import atexit, json, os, sys, threading, time
import vexlor_emulator
tb = vexlor_emulator.Testbed()
{unit}
# Registered before the module's own exit handler, so it runs after it.
atexit.register(lambda: print('@@' + json.dumps([u.reserved, u.scanning]), flush=True))
import vexlor
f = u.film()['frames'][0]
F = (f['top'], f['left'], f['top'] + 2000, f['left'] + 2000)
s = vexlor.Session(where)
{script}
inside = threading.Event()

def work():
    inside.set()
    try:
        {call}
    except BaseException:
        pass

threading.Thread(target=work, daemon=True).start()
inside.wait()
time.sleep(0.5)
sys.exit(3)
"""


@pytest.mark.parametrize("case", list(AT_EXIT))
@pytest.mark.parametrize("model", ["LS-5000", "LS-4000"], ids=["usb", "sg"])
def test_interpreter_exit_with_a_daemon_thread_in_a_call(emulated, model, case):
    script, call = AT_EXIT[case]
    snippet = EXIT_SNIPPET.format(unit=unit_for(model), script=script, call=call)
    runs = []
    for _ in range(3):
        start = time.monotonic()
        proc = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=120)
        took = round(time.monotonic() - start, 2)
        marker = proc.stdout.rfind("@@")
        state = json.loads(proc.stdout[marker + 2:]) if marker >= 0 else None
        runs.append([proc.returncode, state, took])
        assert "terminate called" not in proc.stderr, proc.stderr
    print(case, "runs (status, [reserved, scanning] after exit, seconds):", runs)
    # The process's own status, the unit neither reserved nor scanning once the module let go.
    assert [[status, state] for status, state, _ in runs] == [[3, [False, False]]] * 3
    assert all(took < 30 for _, _, took in runs)


# Interpreter exit with a session on a unit whose ABORT and RELEASE never answer, idle or in a
# scan on a daemon thread (whose stop then waits on ABORT), and Ctrl-C pressed 0.3 s into the
# exit, or not at all.
STALLED_AT_EXIT = """
import sys, threading, time
import vexlor_emulator
tb = vexlor_emulator.Testbed()
{unit}
import vexlor
vexlor.init_logging('warn')
s = vexlor.Session(where)
f = u.film()['frames'][0]
s.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400), exposures={{}}, focus='hold')
u.stall(0xC0, 'silent')
u.stall(0x17, 'silent')
if {in_call}:
    u.script_image(rate=300_000)
    threading.Thread(target=lambda: s.scan_frame((f['top'], f['left'], f['top'] + 2000, f['left'] + 2000),
                                                 exposures={{}}, focus='hold'), daemon=True).start()
    while u.image_reads == 0:
        time.sleep(0.01)
print('@@exit', flush=True)
"""


# How soon Ctrl-C ends the exit is the point of the rows that press it: they run in the serial group.
PRESSED = pytest.mark.serial("the process ends within 1 s of Ctrl-C, on the wall clock")


@pytest.mark.parametrize("in_call, presses", [(False, 0), pytest.param(False, 1, marks=PRESSED),
                                              pytest.param(True, 1, marks=PRESSED)],
                         ids=["idle", "idle-ctrl-c", "scanning-ctrl-c"])
@pytest.mark.parametrize("model", ["LS-5000", "LS-4000"], ids=["usb", "sg"])
def test_ctrl_c_ends_interpreter_exit_on_a_stalled_unit(emulated, model, in_call, presses):
    import signal
    import threading
    proc = subprocess.Popen([sys.executable, "-c", STALLED_AT_EXIT.format(unit=unit_for(model), in_call=in_call)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ended = []
    assert proc.stdout.readline().strip() == "@@exit"
    began = time.monotonic()
    threading.Thread(target=lambda: (proc.wait(), ended.append(time.monotonic())), daemon=True).start()
    pressed = []
    if presses:
        time.sleep(0.3)
        pressed.append(time.monotonic())
        proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    while not ended:
        time.sleep(0.01)
    took = round(ended[0] - (pressed[0] if pressed else began), 3)
    print(f"{presses} Ctrl-C: the process ended {took} s after", "the first" if presses else "the exit began")
    assert proc.returncode == 0, err
    # The unit is named as left reserved, however the exit ended.
    assert "could not release the scanner" in err and "left=reserved" in err
    if presses:
        assert took < 1
        assert "KeyboardInterrupt" in err
        if model == "LS-4000":
            # What cut the release short. (Over USB the signal can land inside the faked node's
            # reap, which fails that transfer as an I/O error instead, and the WARN says so.)
            assert "could not release the scanner e=interrupted during interpreter exit left=reserved" in err
    else:
        # Each stalled command of the clean-up waits out its own 5 s: ABORT, where a scan may be open, and RELEASE.
        assert took < 12


@pytest.mark.serial("the child ends within 4 s of the fork, on the wall clock")
def test_a_child_forked_during_a_listing_lists_opens_and_exits(emulated):
    # The parent's listing is held up by a unit that does not answer INQUIRY (its probe holds the
    # claim lock and counts as unit work for its 5 s): the child has neither that thread nor its hold.
    out = emulated(code(PRELUDE, """
        silent = tb.add_usb('LS-50', 1, [2])
        silent.mute()
        u = tb.add_sg('sg0', 'LS-4000')
        import signal, threading
        import vexlor
        listing = threading.Thread(target=vexlor.list_devices, daemon=True)
        listing.start()
        time.sleep(0.5)
        r, w = os.pipe()
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            signal.alarm(20)  # a child that hangs ends
            said = [d.location for d in vexlor.list_devices() if d.location == '/dev/sg0']
            with vexlor.Session('/dev/sg0') as s:
                said.append(s.media_loaded())
            said.append(u.reserved)
            os.write(w, json.dumps(said).encode())
            os.close(w)
            sys.exit(0)  # interpreter exit, with the parent's listing still counted in the parent
        os.close(w)
        said = json.loads(os.read(r, 4096) or b'null')
        _, status = os.waitpid(pid, 0)
        took = round(time.monotonic() - start, 2)
        listing.join()
        result = [said, os.waitstatus_to_exitcode(status), took, u.reserved]
    """), timeout=60).result
    said, status, took, reserved = out
    print(f"the child listed, opened, closed and exited {took} s after the fork")
    assert said == ["/dev/sg0", True, False]
    assert status == 0 and took < 4
    assert reserved is False


# A daemon thread opening sessions, one after another, as the interpreter exits at `after` seconds;
# from the exit on the unit answers "not ready" a few times, so an open that exit stops has a unit
# to release that keeps it waiting.
OPENING_AT_EXIT = """
import atexit, json, sys, threading, time
import vexlor_emulator
tb = vexlor_emulator.Testbed()
{unit}
# Registered before the module's own exit handler, so it runs after it.
atexit.register(lambda: print('@@' + json.dumps(u.reserved), flush=True))
import vexlor
# Registered after it, so it runs before it.
atexit.register(lambda: u.not_ready([(1, 3)]))
kept = []

def work():
    while True:
        kept.append(vexlor.Session(where))
        kept.pop().close()

threading.Thread(target=work, daemon=True).start()
time.sleep({after})
sys.exit(3)
"""


def test_interpreter_exit_while_a_daemon_thread_opens_sessions(emulated):
    runs = []
    for i in range(20):
        model = ["LS-5000", "LS-4000"][i % 2]  # over USB and over SG
        snippet = OPENING_AT_EXIT.format(unit=unit_for(model), after=0.2 + 0.007 * i)
        proc = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=60)
        marker = proc.stdout.rfind("@@")
        runs.append([proc.returncode, json.loads(proc.stdout[marker + 2:]) if marker >= 0 else None])
        assert "terminate called" not in proc.stderr, proc.stderr
    # The process's own status, and the unit released every time.
    assert runs == [[3, False]] * 20


# A session left open at exit on a unit whose RELEASE answers "not ready" for a while (three
# seconds of polls), and a daemon thread held by an event, set by an exit handler that runs before
# the module's, until the exit's sweep waits on that RELEASE: it then drops another, closed Session
# or makes one. Neither may wait for the sweep, nor the sweep for it.
SWEPT_AT_EXIT = """
import atexit, json, sys, threading, time
import vexlor_emulator
tb = vexlor_emulator.Testbed()
u = tb.add_usb('LS-5000', 1, [2])
other = tb.add_sg('sg0', 'LS-4000')
# Registered before the module's own exit handler, so it runs after it.
atexit.register(lambda: print('@@' + json.dumps([u.reserved, other.reserved]), flush=True))
import vexlor
vexlor.init_logging('warn')
s = vexlor.Session('usb:001-2')
closed = vexlor.Session('/dev/sg0')
closed.close()
exiting = threading.Event()
before = len(u.log())

def daemon():
    global closed
    exiting.wait()
    while 0x17 not in u.opcodes()[before:]:
        time.sleep(0.005)
    print('@@sweeping', flush=True)
    if {drop}:
        del closed
    else:
        vexlor.Session('/dev/sg0')

threading.Thread(target=daemon, daemon=True).start()
# Registered after it, so it runs before it.
atexit.register(lambda: (u.not_ready([(1, 30)]), exiting.set()))
sys.exit(3)
"""


def run_to_its_end(script, ready, presses):
    """Runs `script` in a fresh interpreter until it prints `ready`, and with `presses` sends it
    SIGINT 0.3 s later: its status, output and standard error, and the seconds from that line (or
    the SIGINT) to its end. A hang shows as the time-out, not as a stuck suite."""
    import signal
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == ready
        began = time.monotonic()
        if presses:
            time.sleep(0.3)
            began = time.monotonic()
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    return proc.returncode, out, err, round(time.monotonic() - began, 2)


def exit_outcome(script, ready, presses, status, since):
    """`run_to_its_end`, its status checked: the state its last exit handler printed after '@@',
    its standard error, and its seconds (printed, `since` naming what they count from without
    SIGINT)."""
    got, out, err, took = run_to_its_end(script, ready, presses)
    print(f"the process ended {took} s after", "SIGINT" if presses else since)
    assert got == status, err
    return json.loads(out[out.rfind("@@") + 2:]), err, took


def on_both_links_with_and_without_ctrl_c(test):
    """`test` over USB and over SG (`model`), with no Ctrl-C during the exit and with one (`presses`)."""
    with_presses = pytest.mark.parametrize("presses", [0, pytest.param(1, marks=PRESSED)], ids=["", "ctrl-c"])
    on_links = pytest.mark.parametrize("model", ["LS-5000", "LS-4000"], ids=["usb", "sg"])
    return with_presses(on_links(test))


@pytest.mark.parametrize("presses", [0, pytest.param(1, marks=PRESSED)], ids=["", "ctrl-c"])
@pytest.mark.parametrize("drop", [True, False], ids=["drop", "make"])
def test_a_daemon_thread_drops_or_makes_a_session_while_the_exit_waits(emulated, drop, presses):
    (reserved, other_reserved), err, took = exit_outcome(SWEPT_AT_EXIT.format(drop=drop), "@@sweeping", presses, 3,
                                                          "the sweep began to wait")
    assert other_reserved is False
    if presses:
        # At once, naming the unit it left reserved.
        assert took < 1
        assert reserved is True and "left=reserved" in err
    else:
        assert took < 12
        assert reserved is False


# A daemon thread lets go of the last reference to an unclosed Session, and the main thread returns
# once the drop's RELEASE has reached the unit, which answers "not ready" for 1.5 s of polls.
DROPPED_AT_EXIT = """
import atexit, json, sys, threading, time
import vexlor_emulator
tb = vexlor_emulator.Testbed()
{unit}
# Registered before the module's own exit handler, so it runs after it.
atexit.register(lambda: print('@@' + json.dumps(u.reserved), flush=True))
import vexlor
vexlor.init_logging('warn')
held = [vexlor.Session(where)]
before = len(u.log())

def daemon():
    u.not_ready([(1, 15)])
    held.pop()

threading.Thread(target=daemon, daemon=True).start()
while 0x17 not in u.opcodes()[before:]:
    time.sleep(0.005)
print('@@dropping', flush=True)
sys.exit(3)
"""


@on_both_links_with_and_without_ctrl_c
def test_a_session_dropped_on_a_daemon_thread_as_the_interpreter_exits(emulated, model, presses):
    reserved, err, took = exit_outcome(DROPPED_AT_EXIT.format(unit=unit_for(model)), "@@dropping", presses, 3,
                                       "the drop's RELEASE reached the unit")
    if presses:
        # At once, saying what cut the release short.
        assert took < 1
        assert reserved is True
        assert "could not release the scanner e=interrupted during interpreter exit left=reserved" in err, err
    else:
        # The exit waited for the drop, which the exit's stop left alone.
        assert reserved is False, err
        assert "could not release" not in err
        assert took < 12


# The exit's sweep waits on a RELEASE the unit answers "not ready" for 3 s, and a daemon thread
# forks then, or once the sweep is over: the child lists, opens the other unit and scans it, as any
# process may.
FORKED_AT_EXIT = """
import atexit, json, os, signal, sys, threading, time
import numpy
import vexlor_emulator
tb = vexlor_emulator.Testbed()
{slow}
{other}
told, swept = threading.Event(), threading.Event()
# Registered before the module's own exit handler, so it runs after it, once the parent has heard the child.
atexit.register(lambda: (swept.set(), told.wait(30), print('@@' + json.dumps([u.reserved, v.reserved]), flush=True)))
import vexlor
s = vexlor.Session(where)
exiting = threading.Event()
before = len(u.log())

def child():
    signal.alarm(10)  # a child that hangs ends
    said = [d.location for d in vexlor.list_devices() if d.location == there]
    with vexlor.Session(there) as t:
        f = v.film()['frames'][0]
        got = t.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400), exposures={{}}, focus='hold')
        said.append([got.complete, got.rows > 0, got.cols > 0])
    return said

def daemon():
    exiting.wait()
    while 0x17 not in u.opcodes()[before:]:
        time.sleep(0.005)
    if {after_sweep}:
        swept.wait()
    r, w = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            said = child()
        except BaseException as e:
            said = [type(e).__name__, str(e)]
        os.write(w, json.dumps(said).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r, 'rb') as pipe:
        said = json.loads(pipe.read() or b'null')
    _, status = os.waitpid(pid, 0)
    took = round(time.monotonic() - start, 2)
    print('@@child' + json.dumps([said, os.waitstatus_to_exitcode(status), took]), flush=True)
    told.set()

threading.Thread(target=daemon, daemon=True).start()
# Registered after it, so it runs before it.
atexit.register(lambda: (u.not_ready([(1, 30)]), exiting.set()))
sys.exit(3)
"""

# The unit the exit waits on, and the one the child scans, over one link.
FORKED_UNITS = {
    "usb": ("u = tb.add_usb('LS-5000', 1, [2])\nwhere = 'usb:001-2'",
            "v = tb.add_usb('LS-5000', 1, [3])\nthere = 'usb:001-3'"),
    "sg": ("u = tb.add_sg('sg0', 'LS-4000')\nwhere = '/dev/sg0'",
           "v = tb.add_sg('sg1', 'LS-4000')\nthere = '/dev/sg1'"),
}


@pytest.mark.parametrize("after_sweep", [False, True], ids=["sweeping", "swept"])
@pytest.mark.parametrize("link", list(FORKED_UNITS))
def test_a_child_forked_at_exit_lists_opens_and_scans(emulated, link, after_sweep):
    slow, other = FORKED_UNITS[link]
    snippet = FORKED_AT_EXIT.format(slow=slow, other=other, after_sweep=after_sweep)
    proc = subprocess.Popen([sys.executable, "-c", snippet],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 3, err
    marker = out.find("@@child")
    assert marker >= 0, err
    said, status, took = json.loads(out[marker + 7:out.index("\n", marker)])
    print(f"the child listed, opened, scanned and ended {took} s after the fork")
    where = {"usb": "usb:001-3", "sg": "/dev/sg1"}[link]
    # The child's calls ran (a hung one is killed by its alarm, and says nothing).
    assert [said, status] == [[where, [True, True, True]], 0], err
    # The parent's exit released its unit, and the child's session let go of the other.
    assert json.loads(out[out.rfind("@@") + 2:]) == [False, False]


# A Python signal handler, run by the exit's sweep while it waits on a RELEASE the unit answers
# "not ready" for 3 s, makes a Session and drops it (the sweep never held it), then makes another
# for the sweep's next round: a Session's constructor and destructor during the sweep, which must
# take no lock the sweep holds.
SIGNALLED_AT_EXIT = """
import atexit, json, os, signal, sys, threading, time
import vexlor_emulator
tb = vexlor_emulator.Testbed()
u = tb.add_usb('LS-5000', 1, [2])
other = tb.add_sg('sg0', 'LS-4000')
handled = []
# Registered before the module's own exit handler, so it runs after it.
atexit.register(lambda: print('@@' + json.dumps([handled, u.reserved, other.reserved]), flush=True))
import vexlor
s = vexlor.Session('usb:001-2')
made = []

def handler(signum, frame):
    t = vexlor.Session('/dev/sg0')
    handled.append(other.reserved)
    del t
    handled.append(other.reserved)
    made.append(vexlor.Session('/dev/sg0'))
    handled.append(other.reserved)

signal.signal(signal.SIGUSR1, handler)
exiting = threading.Event()
before = len(u.log())

def daemon():
    exiting.wait()
    while 0x17 not in u.opcodes()[before:]:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGUSR1)

threading.Thread(target=daemon, daemon=True).start()
# Registered after it, so it runs before it.
atexit.register(lambda: (u.not_ready([(1, 30)]), exiting.set()))
sys.exit(3)
"""


def test_a_session_made_and_dropped_while_the_exit_sweeps(emulated):
    proc = subprocess.Popen([sys.executable, "-c", SIGNALLED_AT_EXIT], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        # A hang shows as the time-out, not as a stuck suite.
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 3, err
    handled, reserved, other_reserved = json.loads(out[out.rfind("@@") + 2:])
    # The first session reserved the unit and its drop released it; the sweep's next round released
    # the one made after.
    assert handled == [True, False, True]
    assert [reserved, other_reserved] == [False, False]


# A daemon thread scans, its progress callback doing `held` once called (the pass is slow enough
# for that to be at once), and the main thread returns then, with `more` done before.
HELD_IN_A_CALLBACK = """
import atexit, json, sys, threading, time, types
import vexlor_emulator
tb = vexlor_emulator.Testbed()
{unit}
# Registered before the module's own exit handler, so it runs after it.
atexit.register(lambda: print('@@' + json.dumps([u.reserved, u.scanning]), flush=True))
import vexlor
vexlor.init_logging('warn')
f = u.film()['frames'][0]
s = vexlor.Session(where)
u.script_image(rate=300_000)
inside = threading.Event()

def progress(*_):
    inside.set()
    {held}

{more}
threading.Thread(target=lambda: s.scan_frame((f['top'], f['left'], f['top'] + 2000, f['left'] + 2000),
                                             exposures={{}}, focus='hold', progress=progress),
                 daemon=True).start()
inside.wait()
print('@@exit', flush=True)
sys.exit(3)
"""


# The callback waits for word that never comes: the exit stops the pass and releases the unit itself.
@on_both_links_with_and_without_ctrl_c
def test_interpreter_exit_with_a_progress_callback_that_never_returns(emulated, model, presses):
    script = HELD_IN_A_CALLBACK.format(unit=unit_for(model), held="threading.Event().wait()", more="")
    (reserved, scanning), err, took = exit_outcome(script, "@@exit", presses, 3, "the exit began")
    if presses:
        # At once; what the Ctrl-C cut short is named as left so.
        assert took < 1
        assert not reserved or "could not release the scanner" in err and "left=reserved" in err, err
        assert not scanning or "left=scanning" in err, err
    else:
        # A second for the callback to come back, then the exit's own stop: once 30 s, the unit
        # left reserved and scanning without a word.
        assert took < 5
        assert [reserved, scanning] == [False, False], err


# The callback is still asleep when the exit takes its session over, and wakes while the runtime
# finalises (held up by an object whose finaliser sleeps): CPython ends a thread that takes the
# interpreter lock back then. The process still ends with its own status.
SLOW_TO_GO = """
class SlowToGo:
    def __del__(self, sleep=time.sleep):
        sleep(3)

# Held by a module nothing else refers to, which finalisation drops from sys.modules.
sys.modules['slow_to_go'] = types.ModuleType('slow_to_go')
sys.modules['slow_to_go'].held = SlowToGo()
"""


@pytest.mark.parametrize("model", ["LS-5000", "LS-4000"], ids=["usb", "sg"])
def test_a_progress_callback_that_wakes_as_the_runtime_finalises(emulated, model):
    script = HELD_IN_A_CALLBACK.format(unit=unit_for(model), held="time.sleep(2.5)", more=SLOW_TO_GO)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 3, proc.stderr
    assert "Fatal Python error" not in proc.stderr and "terminate called" not in proc.stderr, proc.stderr
    assert json.loads(proc.stdout[proc.stdout.rfind("@@") + 2:]) == [False, False]


# A SIGTERM handler that calls sys.exit() while close() waits on a RELEASE the unit answers "not
# ready" for 1.5 s of polls: the close is cut short, and the exit finishes it.
TERMINATED_IN_CLOSE = """
import atexit, json, os, signal, sys, threading, time
import vexlor_emulator
tb = vexlor_emulator.Testbed()
{unit}
# Registered before the module's own exit handler, so it runs after it.
atexit.register(lambda: print('@@' + json.dumps(u.reserved), flush=True))
import vexlor
vexlor.init_logging('warn')
s = vexlor.Session(where)

def terminated(signum, frame):
    print('@@exiting', flush=True)
    sys.exit(5)

signal.signal(signal.SIGTERM, terminated)
before = len(u.log())

def daemon():
    while 0x17 not in u.opcodes()[before:]:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGTERM)

threading.Thread(target=daemon, daemon=True).start()
u.not_ready([(1, 15)])
s.close()
"""


@on_both_links_with_and_without_ctrl_c
def test_a_close_cut_short_by_a_signal_is_finished_by_the_exit(emulated, model, presses):
    reserved, err, took = exit_outcome(TERMINATED_IN_CLOSE.format(unit=unit_for(model)), "@@exiting", presses, 5,
                                       "SIGTERM")
    # The close says what its cut left.
    assert "could not release the scanner e=interrupted by SystemExit left=reserved" in err, err
    if presses:
        # At once, saying what cut the exit's release short.
        assert took < 1
        assert reserved is True
        assert err.count("left=reserved") == 2, err
    else:
        assert took < 12
        assert reserved is False, err
