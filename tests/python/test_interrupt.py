# Ctrl-C, and callbacks that raise KeyboardInterrupt or SystemExit: every call that waits on the
# unit stops promptly, the unit is left idle, the exception is Python's own, and the session works on.
import pytest

from test_scan_film import TRUTH
from test_session import PRELUDE, code, unit_for

SCAN, ABORT = 0x1B, 0xC0

# The caller's side: SIGINT from a timer thread, and how long Python took to raise it.
SIGNALS = """
import signal, threading
fired = []

def interrupt_in(seconds):
    def fire():
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(seconds, fire).start()

def outcome(call):
    # [what the call raised or 'returned', seconds from the signal to the exception]
    del fired[:]
    try:
        call()
        return ['returned', None]
    except BaseException as e:
        return [type(e).__name__, round(time.monotonic() - fired[0], 3) if fired else None]
"""


# How each case stops the scan: the unit's script, the scan's callback, and when SIGINT comes (None: never).
PASSES = """
def raising(kind):
    def progress(*args):
        raise kind()
    return progress

slow = lambda: u.script_image(rate=1_000_000)
passes = [
    ('pass', slow, None, 0.4),
    ('pass with a callback', slow, lambda *a: None, 0.4),
    ('pass whose callback raises', slow, lambda *a: 1 / 0, 0.4),
    ('the unit warming up for the pass', lambda: u.script_image(start_polls=100), None, 0.4),
    ('callback raises KeyboardInterrupt', slow, raising(KeyboardInterrupt), None),
    ('callback raises SystemExit', slow, raising(SystemExit), None),
]
"""
RAISED = ["KeyboardInterrupt"] * 5 + ["SystemExit"]


@pytest.mark.serial("KeyboardInterrupt within 0.5 s of the signal, on the wall clock")
@pytest.mark.parametrize("model", ["LS-5000", "LS-9000"])  # over USB and over SG
def test_a_scan_stops_at_once_and_the_next_one_works(emulated, model):
    out = emulated(code(PRELUDE, unit_for(model), TRUTH, SIGNALS, PASSES, f"""
        s = vexlor.Session(where)
        frame = film_frame(u, 0.5)
        result = []
        for name, script, progress, after in passes:
            script()
            n = len(u.log())
            if after is not None:
                interrupt_in(after)
            got = outcome(lambda: s.scan_frame(frame, dpi=1000, infrared=True, exposures={{}}, focus='hold',
                                               progress=progress))
            sent = u.opcodes()[n:]
            stopped = {SCAN} in sent and {ABORT} in sent[sent.index({SCAN}):]
            u.script_image()
            r = s.scan_frame(frame, dpi=1000, infrared=True, exposures={{}}, focus='hold')
            result.append([got[0], got[1] < 0.5 if after else None, stopped, u.scanning, r.complete,
                           all(a[1:] == [True, 'uint16', 0] for a in arrays(u, r))])
        s.close()
        result.append(u.reserved)
    """), timeout=120).result
    *rows, reserved = out
    # Each: Python's own exception, within half a second of the signal, the pass stopped, the
    # unit idle, and the next scan whole.
    assert rows == [[raised, True if after else None, True, False, True, True]
                    for raised, after in zip(RAISED, [1, 1, 1, 1, 0, 0])]
    assert reserved is False


@pytest.mark.serial("KeyboardInterrupt within 0.5 s of the signal, on the wall clock")
def test_ctrl_c_in_the_first_pass_raises_keyboard_interrupt(emulated):
    # The pass is interrupted before any array exists: Python's KeyboardInterrupt, not an error
    # of making one. NumPy came in before the unit started the pass.
    out = emulated(code(PRELUDE, unit_for("LS-5000"), SIGNALS, """
        import vexlor
        f = u.film()['frames'][0]
        s = vexlor.Session(where)
        u.script_image(rate=1_000_000)
        interrupt_in(0.4)
        got = outcome(lambda: s.scan_frame((f['top'], f['left'], f['top'] + 2000, f['left'] + 2000), dpi=2000,
                                           exposures={}, focus='hold'))
        numpy_then = 'numpy' in sys.modules
        u.script_image()
        r = s.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400), exposures={}, focus='hold')
        result = [got[0], got[1] < 0.5, numpy_then, u.scanning, r.complete]
    """)).result
    assert out == ["KeyboardInterrupt", True, True, False, True]


# Calls that wait on the unit outside a pass: operations the unit takes long over, and the open
# (last: the unit stays not ready for a while after it). Each: its name, what the unit is told, the call.
WAITS = """
def unready():
    s.close()
    u.not_ready([(1, 30)])

waits = [
    ('load', lambda: (u.takes(LOAD, 30), setattr(u, 'waiting', True)), lambda: s.load()),
    ('eject', lambda: u.takes(UNLOAD, 30), lambda: s.eject()),
    ('focus', lambda: u.takes(AUTOFOCUS, 30), lambda: s.focus_frame(film_frame(u, 0.5))),
    ('open', unready, lambda: vexlor.Session(where)),
]
"""


@pytest.mark.serial("KeyboardInterrupt within 0.5 s of the signal, on the wall clock")
def test_waits_outside_a_pass_answer_ctrl_c(emulated):
    # (Not through eval: CPython then marks a KeyboardInterrupt caught later as unhandled at exit.)
    out = emulated(code(PRELUDE, unit_for("LS-50"), TRUTH, SIGNALS, f"""
        LOAD, UNLOAD, AUTOFOCUS = 0xD1, 0xD0, 0xA0
        s = vexlor.Session(where)
    """, WAITS, """
        result = []
        for name, script, call in waits:
            script()
            interrupt_in(0.3)
            got = outcome(call)
            # The unit finishes what it was doing on its own; the session takes the next call.
            usable = name == 'open' or s.media_loaded() in (True, False)
            result.append([name, got[0], got[1] is not None and got[1] < 0.5, usable, u.reserved])
    """), timeout=120).result
    assert out == [[name, "KeyboardInterrupt", True, True, name != "open"] for name in ["load", "eject", "focus", "open"]]


# The first call of a process imports NumPy. Where in that import a signal comes (as Python
# imports the module named, from inside the import), and the handler that takes it. NumPy's
# compiled core imports datetime and numpy.exceptions while it initialises: an exception there
# would leave it half made, and it cannot be initialised twice in a process.
FIRST_CALLS = {
    "scan_frame": "s.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400), exposures={}, focus='hold')",
    "discover_frames": "s.discover_frames()",
}
# Each handler: the signal, how it is installed, and what the call then does.
HANDLERS = {
    "python's": ("SIGINT", "", "KeyboardInterrupt"),
    "caller's own": ("SIGINT", "signal.signal(signal.SIGINT, lambda *a: seen())", "returned"),
    "caller's, raising": ("SIGTERM", "signal.signal(signal.SIGTERM, lambda *a: sys.exit(seen()))", "SystemExit"),
}
SIGNALLED = [("numpy", "python's"), ("datetime", "python's"), ("numpy.exceptions", "python's"),
             ("numpy.lib", "python's"), ("datetime", "caller's own"), ("numpy.exceptions", "caller's, raising")]


@pytest.mark.parametrize("module, handler", SIGNALLED)
@pytest.mark.parametrize("call", list(FIRST_CALLS))
@pytest.mark.parametrize("model", ["LS-5000", "LS-9000"], ids=["usb", "sg"])
def test_a_signal_while_the_first_call_imports_numpy(emulated, model, call, module, handler):
    signum, install, raised = HANDLERS[handler]
    out = emulated(code(PRELUDE, unit_for(model), f"""
        import signal
        import vexlor
        f = u.film()['frames'][0]
        s = vexlor.Session(where)
        import threading
        signalled, called = [], []
        # Each run of the caller's handler: after the signal the import sent (not another's), on the
        # main thread, with NumPy in sys.modules.
        seen = lambda: called.append([signalled == [True], threading.current_thread() is threading.main_thread(),
                                      'numpy' in sys.modules])
        {install}

        def hook(event, args):
            if event == 'import' and args[0] == {module!r} and not signalled:
                signalled.append(True)
                os.kill(os.getpid(), signal.{signum})

        sys.addaudithook(hook)
        n = len(u.log())
        try:
            {FIRST_CALLS[call]}
            got = 'returned'
        except BaseException as e:
            got = type(e).__name__
        sent = len(u.log()) - n
        import numpy
        again = s.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400), exposures={{}}, focus='hold')
        result = [got, signalled, called, sent > 0, hasattr(numpy, 'flexible'), again.complete,
                  type(again.colors['red']).__name__]
    """)).result
    got, signalled, called, sent, whole, complete, array = out
    assert signalled == [True] and got == raised
    # The handler runs once, for the import's signal; one that raises does so before anything is sent.
    assert called == ([] if handler == "python's" else [[True, True, True]])
    if raised != "returned":
        assert sent is False
    # NumPy whole: the caller's import and the next scan work.
    assert [whole, complete, array] == [True, True, "ndarray"]


@pytest.mark.serial("KeyboardInterrupt within 1 s of the signal, on the wall clock")
@pytest.mark.parametrize("model", ["LS-5000", "LS-4000"], ids=["usb", "sg"])
def test_ctrl_c_cuts_short_the_drop_of_a_session(emulated, model):
    # The last reference goes while the unit answers "not ready" to RELEASE: the drop cannot
    # raise, but stops waiting, names what it left, and Python raises the Ctrl-C right after.
    out = emulated(code(PRELUDE, unit_for(model), SIGNALS, """
        import vexlor
        vexlor.init_logging('warn')
        s = vexlor.Session(where)
        u.not_ready([(1, 1_000_000)])

        def drop():
            global s
            del s
            time.sleep(0)  # where Python looks for the signal

        interrupt_in(0.3)
        result = outcome(drop) + [u.reserved]
    """))
    raised, after_signal, reserved = out.result
    print(f"KeyboardInterrupt {after_signal} s after SIGINT")
    assert raised == "KeyboardInterrupt" and after_signal < 1
    assert reserved is True
    assert "could not release the scanner" in out.stderr and "left=reserved" in out.stderr
    if model == "LS-4000":
        # What cut the release short. (Over USB a signal that lands inside the faked node's reap
        # fails that transfer as an I/O error instead, and the WARN says so.)
        assert "could not release the scanner e=interrupted by KeyboardInterrupt left=reserved" in out.stderr


# Handlers of the caller's that do not raise, each counting the signals it is given.
COUNTING = {
    "asyncio's": """
        import asyncio
        async def main():
            asyncio.get_running_loop().add_signal_handler(signal.SIGINT, lambda: given.append(True))
            drop()
            await asyncio.sleep(0.5)  # the loop reads what the signal left it
        asyncio.run(main())
    """,
    "a counting handler": """
        signal.signal(signal.SIGINT, lambda *a: given.append(True))
        drop()
    """,
}


@pytest.mark.parametrize("handler", list(COUNTING))
def test_a_signal_during_a_drop_reaches_the_callers_handler_once(emulated, handler):
    # The last reference goes, on the thread that runs the handlers, while RELEASE waits for the
    # unit: one SIGINT, one run of the handler. It raised nothing, so the drop releases the unit.
    out = emulated(code(PRELUDE, unit_for("LS-5000"), SIGNALS, """
        import vexlor
        given = []
        s = vexlor.Session(where)

        def drop():
            global s
            u.not_ready([(1, 15)])
            interrupt_in(0.3)
            del s
    """, COUNTING[handler], """
        result = [len(given), u.reserved]
    """))
    assert out.result == [1, False]


# Ctrl-C while the unit runs an operation: the unit runs it on, and holds its outcome for the next
# command. `cut_short` sends SIGINT once the unit has taken the operation and answered a poll; the
# unit then ends it two polls on.
CUT_SHORT = """
import signal, threading
import vexlor
vexlor.init_logging('info')
EXECUTE, TRIGGER, TUR = 0xE0, 0xC1, 0x00
LOAD, AUTOFOCUS = 0xD1, 0xA0
f = u.film()['frames'][0]
frame = (f['top'], f['left'], f['top'] + f['length'], f['left'] + f['width'])
corner = (f['left'], f['top'])  # within the address ranges autofocus takes on every model

def cut_short(call, op):
    u.takes(op, 1_000_000)
    n = len(u.log())
    done = threading.Event()

    def watch():
        while not done.wait(0.005):
            sent = [(c[0], c[2] if c[0] == EXECUTE else None) for c in u.log()[n:]]
            if [(EXECUTE, op), (TRIGGER, None), (TUR, None)] in [sent[i:i + 3] for i in range(len(sent))]:
                os.kill(os.getpid(), signal.SIGINT)
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        call()
        raised = 'returned'
    except BaseException as e:
        raised = type(e).__name__
    done.set()
    watcher.join()
    u.takes(op, 2)
    return raised

def answer(call):
    try:
        got = call()
        return 'opened' if got is None else got
    except Exception as e:
        return f'{type(e).__name__}: {e}'

def in_a_new_process():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        os.write(w, answer(lambda: vexlor.Session(where).close()).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as child:
        said = child.read()
    os.waitpid(pid, 0)
    return said

# Each operation: its code, how the unit is told to make its outcome more than plain success, the call.
operations = [
    ('load', LOAD, lambda: setattr(u, 'waiting', False), lambda: s.load()),
    ('autofocus', AUTOFOCUS, lambda: setattr(u, 'focus_found', False), lambda: s.autofocus(*corner)),
    ('focus_frame', AUTOFOCUS, lambda: setattr(u, 'focus_found', False), lambda: s.focus_frame(frame)),
]

# What comes next: the same session's next call, a new session after close, a new process's.
def next_call():
    return answer(s.media_loaded)

def new_session():
    global s
    s.close()
    said = answer(lambda: vexlor.Session(where).close())
    s = vexlor.Session(where)
    return said

def new_process():
    global s
    s.close()
    said = in_a_new_process()
    s = vexlor.Session(where)
    return said

s = vexlor.Session(where)
result = []
for name, op, script, call in operations:
    for then in (next_call, new_session, new_process):
        script()
        os.write(2, f'@@case {name} {then.__name__}\\n'.encode())
        result.append([name, then.__name__, cut_short(call, op), then()])
s.close()
"""
COLLECTED = "collected the outcome of an operation cut short earlier"
FROM_BEFORE = "the unit held the outcome of an operation from before this session, asking again"


@pytest.mark.parametrize("model", ["LS-50", "LS-4000"], ids=["usb", "sg"])
def test_what_an_operation_cut_short_leaves_never_fails_the_next_call(emulated, model):
    out = emulated(code(PRELUDE, unit_for(model), CUT_SHORT), timeout=120)
    answers = {"next_call": True, "new_session": "opened", "new_process": "opened"}
    assert out.result == [[name, then, "KeyboardInterrupt", answers[then]]
                          for name in ["load", "autofocus", "focus_frame"] for then in answers]
    # Each case's one note: what the unit held, said by the session that collected it, or by the
    # one that opened onto it.
    held = {"load": ("operation=Load", "The adapter has nothing left to load"),
            "autofocus": ("operation=AutoFocus", "autofocus did not reach focus"),
            "focus_frame": ("operation=AutoFocus", "autofocus did not reach focus")}
    cases = out.stderr.split("@@case ")[1:]
    assert len(cases) == 9
    for case in cases:
        name, then = case.split()[:2]
        notes = [line for line in case.splitlines() if COLLECTED in line or FROM_BEFORE in line]
        assert len(notes) == 1, case
        assert (COLLECTED if then == "next_call" else FROM_BEFORE) in notes[0]
        operation, outcome = held[name]
        assert outcome in notes[0] and (operation in notes[0] or then != "next_call"), notes[0]
