# The first call of a process imports NumPy. The import leaves the caller's signal set-up as it
# was, and a signal that comes meanwhile reaches the caller's own handler, once; a NumPy that
# cannot be imported is refused before anything reaches the unit. After each, NumPy is whole and
# the next scan exact.
import pytest

from test_fork import SESSION
from test_scan_film import TRUTH
from test_session import PRELUDE, code, unit_for

MODELS = pytest.mark.parametrize("model", ["LS-5000", "LS-9000"], ids=["usb", "sg"])

FIRST = """
import signal, threading
import vexlor
f = u.film()['frames'][0]
s = vexlor.Session(where)

def first():
    return s.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400), exposures={}, focus='hold')
"""

# Once NumPy is in: whether it is whole, and the next scan with every plane as the unit meant it.
AFTER = TRUTH + """
u.script_image()
r = s.scan_frame(film_frame(u, 0.5), dpi=1000, infrared=True, exposures={}, focus='hold')
after = [hasattr(numpy, 'flexible'), r.complete, all(a[1:] == [True, 'uint16', 0] for a in arrays(u, r))]
"""

# Holds the import, from inside it, at its start (or where it imports `module`): `at_import()` runs
# on the thread importing, once the calling thread waits in the call (its innermost Python frame
# `first`'s, past the thread's start).
HOLD = """
def hold(at_import, module='numpy'):
    def hook(event, args):
        if event == 'import' and args[0] == module and not held:
            held.append(threading.current_thread() is threading.main_thread())
            main = threading.main_thread().ident
            while not held[0] and sys._current_frames()[main].f_code.co_name != 'first':
                time.sleep(0.001)
            held.append(at_import())
    held = []
    sys.addaudithook(hook)
    return held
"""

SIGACTION = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
SA_RESTART = 0x10000000

class Sigaction(ctypes.Structure):
    _fields_ = [('handler', ctypes.c_void_p), ('mask', ctypes.c_ulong * 16), ('flags', ctypes.c_int),
                ('restorer', ctypes.c_void_p)]

def disposition(signum, new=None):
    old = Sigaction()
    assert libc.sigaction(signum, ctypes.byref(new) if new else None, ctypes.byref(old)) == 0
    return [old.handler or 0, old.flags, old.mask[0]]  # the kernel's mask is one word; the C library copies more

def dispositions():
    return {int(n): disposition(n) for n in signal.valid_signals() if n not in (signal.SIGKILL, signal.SIGSTOP)}
"""


@MODELS
def test_the_first_import_leaves_every_disposition_as_it_was(emulated, model):
    # SIGINT made restartable, and a C library's handler over a signal Python has a handler for.
    out = emulated(code(PRELUDE, unit_for(model), FIRST, SIGACTION, """
        signal.siginterrupt(signal.SIGINT, False)
        signal.signal(signal.SIGUSR2, lambda *a: None)
        native = Sigaction()
        native.handler = ctypes.cast(libc.getpid, ctypes.c_void_p).value
        native.flags = SA_RESTART
        disposition(signal.SIGUSR2, native)
        before = dispositions()
        first()
        now = dispositions()
        result = [[n for n in before if now[n] != before[n]], bool(now[signal.SIGINT][1] & SA_RESTART),
                  now[signal.SIGUSR2][0] == native.handler, 'numpy' in sys.modules]
    """, AFTER, "result.append(after)")).result
    assert out == [[], True, True, True, [True, True, True]]


# A signal sent from inside the import, the import held until the caller has answered it: by the
# handler running (and returning), or by the call raising what the handler raised.
ANSWERS = {
    "counting": ("SIGUSR1", "signal.signal(signal.SIGUSR1, counting)", "returned"),
    "python's Ctrl-C": ("SIGINT", "", "KeyboardInterrupt"),
}


@pytest.mark.parametrize("handler", list(ANSWERS))
@MODELS
def test_a_signal_during_the_import_reaches_the_handler_once(emulated, model, handler):
    signum, install, raised = ANSWERS[handler]
    out = emulated(code(PRELUDE, unit_for(model), FIRST, HOLD, f"""
        answered, count = threading.Event(), []

        def counting(*args):
            count.append(threading.current_thread() is threading.main_thread())
            answered.set()

        {install}

        def signal_and_wait():
            signal.pthread_kill(threading.get_ident(), signal.{signum})
            return answered.wait(60)  # on time, the caller answers within a look or two

        held = hold(signal_and_wait)
        n = len(u.log())
        try:
            first()
            got = 'returned'
        except BaseException as e:
            answered.set()
            got = type(e).__name__
        sent = len(u.log()) - n
        import numpy
        result = [got, held, count, sent > 0]
    """, AFTER, "result.append(after)"), timeout=120).result
    got, held, count, sent, after = out
    # The import ran aside and waited for the answer, which came while it was still held.
    assert got == raised and held == [False, True]
    assert count == ([True] if handler == "counting" else [])
    assert sent is (raised == "returned")
    assert after == [True, True, True]


@MODELS
def test_asyncio_hears_one_signal_during_the_import_once(emulated, model):
    # The first scan on the loop's thread; SIGUSR1, sent after it, marks where every earlier
    # signal's callback has run.
    out = emulated(code(PRELUDE, unit_for(model), FIRST, HOLD, """
        import asyncio
        held = hold(lambda: signal.pthread_kill(threading.get_ident(), signal.SIGINT))

        async def main():
            loop = asyncio.get_running_loop()
            heard, marked = [], loop.create_future()
            loop.add_signal_handler(signal.SIGINT, lambda: heard.append('SIGINT'))
            loop.add_signal_handler(signal.SIGUSR1, lambda: marked.set_result(None))
            r = first()
            signal.raise_signal(signal.SIGUSR1)
            await marked
            return [heard, r.complete]

        result = asyncio.run(main()) + [held]
    """, AFTER, "result.append(after)")).result
    assert out == [["SIGINT"], True, [False, None], [True, True, True]]


# Ways a NumPy cannot be imported: how, how it is undone, and the ImportError's text. None in
# sys.modules is Python's way to block an import; a finder that refuses fails it as it runs.
BLOCKS = {
    "None in sys.modules": ("sys.modules['numpy'] = None", "del sys.modules['numpy']",
                            "import of numpy halted; None in sys.modules"),
    "a finder that refuses": ("sys.meta_path.insert(0, Refusing())", "sys.meta_path.pop(0)", "refused here"),
}


@pytest.mark.parametrize("block", list(BLOCKS))
@MODELS
def test_numpy_blocked_is_refused_before_anything_is_sent(emulated, model, block):
    block_it, undo, text = BLOCKS[block]
    out = emulated(code(PRELUDE, unit_for(model), FIRST, f"""
        class Refusing:
            def find_spec(self, name, path=None, target=None):
                if name == 'numpy':
                    raise ImportError('refused here')

        {block_it}
        result = []
        for call in [first, s.discover_frames]:
            n = len(u.log())
            try:
                call()
                got = 'returned'
            except BaseException as e:
                got = [isinstance(e, ImportError), str(e)]
            result.append([got, len(u.log()) - n])
        {undo}
    """, AFTER, "result.append(after)")).result
    refused = [[True, text], 0]
    assert out == [refused, refused, [True, True, True]]


def test_the_exit_waits_for_an_import_the_caller_left(emulated):
    # Ctrl-C ends the call while the import is held, and the program ends: the import goes on only
    # once the interpreter has begun to exit, and is whole when the exit handlers run.
    out = emulated(code(PRELUDE, unit_for("LS-5000"), FIRST, HOLD, """
        import atexit

        def at_exit():
            numpy = sys.modules.get('numpy')
            whole = numpy is not None and not numpy.__spec__._initializing and hasattr(numpy, 'flexible')
            sys.stderr.write(f'numpy whole at exit: {whole}\\n')

        atexit.register(at_exit)

        def until_the_exit():
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            while threading.main_thread().is_alive():
                time.sleep(0.001)

        held = hold(until_the_exit)
        try:
            first()
            got = 'returned'
        except BaseException as e:
            got = type(e).__name__
        result = [got, held[:1]]
    """))
    assert out.result == ["KeyboardInterrupt", [False]]
    assert "numpy whole at exit: True" in out.stderr


@MODELS
def test_a_call_while_an_import_left_by_ctrl_c_runs_waits_for_it(emulated, model):
    # Ctrl-C ends the first call while its import is inside NumPy (numpy in sys.modules, half
    # made), and the import goes on, held. A second call finds NumPy there: it waits for the import
    # to end before it sends anything to the unit, and its arrays are NumPy's whole.
    out = emulated(code(PRELUDE, unit_for(model), FIRST, """
        second_began, seen = [], []

        def other_importers():
            return [t for t in threading.enumerate()
                    if t.name == 'vexlor numpy import' and t is not threading.current_thread()]

        def hook(event, args):
            if event == 'import' and args[0] == 'numpy.version' and not seen:
                seen.append(threading.current_thread() is threading.main_thread())
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                while not second_began:
                    time.sleep(0.001)
                # Held until the second call waits for the import, or has gone on without it.
                while not other_importers() and len(u.log()) == second_began[0]:
                    time.sleep(0.001)
                seen.append(len(u.log()) - second_began[0])

        sys.addaudithook(hook)
        try:
            first()
            got = 'returned'
        except BaseException as e:
            got = type(e).__name__
        second_began.append(len(u.log()))
        r = first()
        result = [got, seen, r.complete, type(r.colors['red']).__name__]
    """, AFTER, "result.append(after)"), timeout=120).result
    got, seen, complete, array, after = out
    assert got == "KeyboardInterrupt"
    # Imported aside, and nothing sent by the second call while NumPy was half made.
    assert seen == [False, 0]
    assert [complete, array] == [True, "ndarray"]
    assert after == [True, True, True]


CUT_OFF = ("numpy was being imported by another thread when this process was forked, and cannot be imported in it; "
           "import numpy before forking")

# A second unit of the same link, for a forked child: where it is added, and its location.
OTHER = {"LS-5000": ("tb.add_usb('LS-5000', 1, [3])", "usb:001-3"),
         "LS-9000": ("tb.add_sg('sg1', 'LS-9000')", "/dev/sg1")}


@MODELS
def test_a_child_forked_while_another_thread_imports_numpy_is_told_at_once(emulated, model):
    # A thread's first scan holds NumPy's import half done (numpy in sys.modules, its import lock
    # that thread's) while the main thread forks. The child, without that thread, would wait for
    # the import for good: its first scan says why it cannot have NumPy, before anything is sent.
    add, other = OTHER[model]
    out = emulated(code(PRELUDE, unit_for(model), f"v = {add}", FIRST, """
        held, go, scanned = threading.Event(), threading.Event(), []

        def hook(event, args):
            if event == 'import' and args[0] == 'numpy.version' and threading.current_thread() is scanner:
                held.set()
                go.wait()

        sys.addaudithook(hook)
        scanner = threading.Thread(target=lambda: scanned.append(first().complete))
        scanner.start()
        assert held.wait(60)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a child that waits for good ends, and says nothing
            child = vexlor.Session(""" + repr(other) + """)
            n = len(v.log())
            try:
                first_in_child = child.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400),
                                                  exposures={}, focus='hold')
                said = ['returned', first_in_child.complete]
            except Exception as e:
                said = [type(e).__name__, str(e)]
            said.append(len(v.log()) - n)
            os.write(w, json.dumps(said).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as child_said:
            said = json.loads(child_said.read() or 'null')
        _, status = os.waitpid(pid, 0)
        go.set()
        scanner.join()
        result = [said, os.waitstatus_to_exitcode(status), scanned]
    """, AFTER, "result.append(after)"), timeout=120).result
    said, status, scanned, after = out
    assert said == ["ImportError", CUT_OFF, 0]
    assert status == 0
    # The parent's import went on: its scan, and the next, whole.
    assert scanned == [True] and after == [True, True, True]




@pytest.mark.parametrize("module, told", [("numpy", ["ScannerError", SESSION]),
                                          ("numpy.version", ["ImportError", CUT_OFF])], ids=["before", "inside"])
@MODELS
def test_a_child_forked_by_a_handler_while_the_first_call_waits_for_the_import(emulated, model, module, told):
    # A signal's handler forks while the first call waits for its import aside: the child goes on
    # with that call, and the import's thread is not in it. Forked before that thread took NumPy's
    # import lock, the child imports NumPy itself, and its call is refused for what it is, the
    # parent's; forked while that thread was inside NumPy's import, it cannot have NumPy.
    out = emulated(code(PRELUDE, unit_for(model), FIRST, HOLD, """
        parent, children = os.getpid(), []
        r, w = os.pipe()

        def forking(*args):
            pid = os.fork()
            if pid:
                children.append(pid)
            else:
                signal.alarm(20)  # a child that waits for good ends, and says nothing

        signal.signal(signal.SIGUSR1, forking)

        def fork_and_wait():
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
            while not children:
                time.sleep(0.001)
            return os.waitstatus_to_exitcode(os.waitpid(children[0], 0)[1])

        held = hold(fork_and_wait, """ + repr(module) + """)
        try:
            got = first().complete
        except BaseException as e:
            got = [type(e).__name__, str(e)]
        if os.getpid() != parent:
            os.write(w, json.dumps(got).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as child_said:
            said = json.loads(child_said.read() or 'null')
        result = [got, said, held]
    """, AFTER, "result.append(after)"), timeout=120).result
    got, said, held, after = out
    assert said == told
    # The parent's call waited for its import to its end, the child's end included.
    assert [got, held] == [True, [False, 0]]
    assert after == [True, True, True]

# A module whose import makes the process's first scan, at its top level.
SCANNING_MODULE = """
import time, __main__, vexlor
f = __main__.u.film()['frames'][0]
s = vexlor.Session(__main__.where)
began = time.monotonic()
r = s.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400), exposures={}, focus='hold')
took = time.monotonic() - began
"""


def test_a_first_scan_inside_an_import_returns(emulated):
    # The first scan runs at the top of a module being imported, and NumPy's import needs that
    # module (an import hook asks for it). Imported anywhere but on the calling thread, which holds
    # the module's import lock, NumPy's import would wait for the caller, and the caller for it.
    out = emulated(code(PRELUDE, unit_for("LS-5000"), f"""
        import faulthandler, importlib, tempfile, threading
        faulthandler.dump_traceback_later(30, exit=True)  # where everything waits, if it does
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, 'scanning_module.py'), 'w') as m:
            m.write({SCANNING_MODULE!r})
        sys.path.insert(0, folder)
        asked = []

        class NeedsTheModule:
            def find_spec(self, name, path=None, target=None):
                if name == 'numpy':
                    asked.append(threading.current_thread() is threading.main_thread())
                    importlib.import_module('scanning_module')

        sys.meta_path.insert(0, NeedsTheModule())
        import scanning_module
        faulthandler.cancel_dump_traceback_later()
        s = scanning_module.s
        print(f"the first scan inside an import took {{scanning_module.took:.2f}} s", file=sys.stderr)
        result = [scanning_module.r.complete, asked]
    """, AFTER, "result.append(after)"))
    print(out.stderr.strip().splitlines()[-1])
    complete, asked, after = out.result
    assert complete is True and asked == [True]
    assert after == [True, True, True]
