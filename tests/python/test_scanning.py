# The frame methods against emulated units: argument conversion, focusing, metering by the unit
# itself, discovery without a thumbnail, the recipe a scan sets, and the failures and locking
# around them. What the scans bring back is test_scan_film.py's.
import re

import pytest

from test_interrupt import SIGNALS
from test_scan_film import TRUTH
from test_session import PRELUDE, code, unit_for

# How long the emulated unit takes is not what these tests check: their sessions skip the pauses
# they ask for, where the module under test is the test build.
pytestmark = pytest.mark.skip_pauses

SCAN, READ, SET_WINDOW, EXECUTE, ABORT = 0x1B, 0x28, 0x24, 0xE0, 0xC0

# A frame on an LS-5000: x stays within its 0 to 150 origin reach.
FRAME = (1000, 0, 3000, 100)

# Calls whose arguments fail conversion, or whose recipe the unit refuses: the error's class and
# a piece of its text. None of them may send anything to the unit.
BAD_CALLS = [
    ("s.scan_frame([1000, 0, 3000, 100])", "TypeError", "scan_frame(): argument 'frame' must be tuple, not list"),
    ("s.scan_frame((1000, 0, 3000))", "ValueError", "'frame' must be a tuple of 4 ints"),
    ("s.scan_frame((1000, 0, 3000, -1))", "OverflowError", "'frame' must be an integer from 0 to 4294967295"),
    ("s.scan_frame((1000, 0, 3000, 2**32))", "OverflowError", "'frame'"),
    ("s.scan_frame((1000, 0, 3000, 1.5))", "TypeError", "'frame' must be int, not float"),
    ("s.scan_frame(F, dpi=70000)", "OverflowError", "'dpi' must be an integer from 0 to 65535"),
    ("s.scan_frame(F, dpi='4000')", "TypeError", "'dpi' must be int, not str"),
    ("s.scan_frame(F, samples=None)", "TypeError", "'samples' must be int, not NoneType"),
    ("s.scan_frame(F, samples=256)", "OverflowError", "'samples'"),
    ("s.scan_frame(F, superfine=1)", "TypeError", "'superfine' must be bool, not int"),
    ("s.scan_frame(F, infrared=None)", "TypeError", "'infrared' must be bool, not NoneType"),
    ("s.scan_frame(F, clean='yes')", "TypeError", "'clean' must be bool"),
    ("s.scan_frame(F, lock_white_balance=0)", "TypeError", "'lock_white_balance' must be bool"),
    ("s.scan_frame(F, exposures=[('red', 1)])", "TypeError", "'exposures' must be dict, not list"),
    ("s.scan_frame(F, exposures={1: 2})", "TypeError", "'exposures'"),
    ("s.scan_frame(F, exposures={'red': -1})", "OverflowError", "'exposures'"),
    ("s.scan_frame(F, exposures={'red': 2**32})", "OverflowError", "'exposures'"),
    ("s.scan_frame(F, exposures={'red': 1.0})", "TypeError", "'exposures' must be int, not float"),
    # A key's own lower() runs, and what it raises or answers wrongly is the caller's error.
    ("s.scan_frame(F, exposures={Shouting('red'): 100})", "ValueError", "no lower case here"),
    ("s.scan_frame(F, exposures={Numbered('red'): 100})", "TypeError",
     "'exposures' must be a dict whose keys lower() to str, not int"),
    ("s.scan_frame(F, focus=70000)", "ValueError", 'focus is "auto", "hold", a position, or an (x, y) point, not 70000'),
    ("s.scan_frame(F, focus=-1)", "ValueError", "not -1"),
    ("s.scan_frame(F, focus=[0.25, 0.75])", "ValueError", "not [0.25, 0.75]"),
    ("s.scan_frame(F, focus=0.5)", "ValueError", "not 0.5"),
    ("s.scan_frame(F, focus=(0.5, 'top'))", "ValueError", "not (0.5, 'top')"),
    ("s.scan_frame(F, focus=(0.5, 0.5, 0.5))", "ValueError", "point"),
    ("s.scan_frame(F, focus='centre')", "ValueError", "not centre"),
    ("s.scan_frame(F, focus='autos')", "ValueError", "not autos"),
    ("s.scan_frame(F, focus=True)", "TypeError", 'focus is "auto", "hold", a position, or an (x, y) point, not True'),
    ("s.focus_frame(F, focus=False)", "TypeError", "not False"),
    ("s.scan_frame(F, progress=42)", "TypeError", "scan_frame(): argument 'progress' must be callable or None, not int"),
    ("s.meter_frame(F, progress='print')", "TypeError", "meter_frame(): argument 'progress' must be callable or None"),
    ("s.discover_frames(progress=42)", "TypeError", "discover_frames(): argument 'progress' must be callable or None"),
    ("s.scan_frame(F, bogus=1)", "TypeError", "'bogus'"),
    ("s.scan_frame()", "TypeError", "'frame'"),
    ("s.scan_frame(F, None, 1, False, False, False, True, None, None, None, 1)", "TypeError", "scan_frame"),
    # Recipes the unit refuses end the call before anything is sent.
    ("s.scan_frame(F, dpi=50)", "UnsupportedError", "scan resolution: 50 dpi is outside the 100 to 4000"),
    ("s.scan_frame(F, samples=0)", "UnsupportedError", ""),
    ("s.scan_frame(F, samples=17)", "UnsupportedError", ""),
    ("s.meter_frame([1000, 0, 3000, 100])", "TypeError", "meter_frame(): argument 'frame' must be tuple, not list"),
    ("s.meter_frame(F, infrared=1)", "TypeError", "'infrared' must be bool"),
    ("s.meter_frame(F, lock_white_balance=None)", "TypeError", "'lock_white_balance' must be bool"),
    ("s.meter_frame(F, dpi=4000)", "TypeError", "'dpi'"),
    ("s.focus_frame((1, 2, 3, 4, 5))", "ValueError", "'frame' must be a tuple of 4 ints"),
    ("s.focus_frame(F, focus=[1, 2])", "ValueError", "not [1, 2]"),
    ("s.focus_frame(F, 'sharp')", "ValueError", "not sharp"),
    ("s.discover_frames('35mm')", "ValueError", "'35mm' is neither a film format nor a height in mm"),
    ("s.discover_frames(format='aps ')", "ValueError", "'aps ' is neither"),
    ("s.discover_frames(format=135)", "TypeError", "discover_frames(): argument 'format' must be str, not int"),
    ("s.icc_profile(3)", "TypeError", "icc_profile(): argument 'film' must be str, not int"),
    ("s.icc_profile('colour')", "RuntimeError", 'unknown film type "colour"'),
]

RUN_CALLS = f"""
import vexlor
F = {FRAME!r}

class Shouting(str):
    def lower(self):
        raise ValueError('no lower case here')

class Numbered(str):
    def lower(self):
        return 7

def outcome(call):
    try:
        eval(call)
        return ['ran', '']
    except Exception as e:
        return [type(e).__name__, str(e)]
"""


def test_bad_arguments_and_refused_recipes_reach_nothing(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-5000"), RUN_CALLS, f"""
        s = vexlor.Session(where)
        n = len(u.log())
        result = [outcome(call) for call in {[c for c, _, _ in BAD_CALLS]!r}]
        result.append(len(u.log()) - n)
    """)).result
    *raised, sent = out
    for (call, error, text), (got, message) in zip(BAD_CALLS, raised):
        assert got == error, (call, message)
        assert text in message, call
    assert sent == 0


# Every member but close and the context manager refuses a closed session, after its arguments converted.
CLOSED_CALLS = [
    ("s.capabilities", "ScannerError", "session is closed"),
    ("s.icc_profile('mono')", "ScannerError", "session is closed"),
    ("s.icc_profile('bogus')", "RuntimeError", 'unknown film type "bogus"'),  # parsed before the state is seen
    ("s.discover_frames()", "ScannerError", "session is closed"),
    ("s.discover_frames('NOPE')", "ValueError", "'NOPE' is neither a film format nor a height in mm"),
    ("s.scan_frame(F)", "ScannerError", "session is closed"),
    ("s.scan_frame(F, focus=1.5)", "ValueError", 'focus is "auto", "hold", a position, or an (x, y) point, not 1.5'),
    ("s.meter_frame(F, True, False, print)", "ScannerError", "session is closed"),
    ("s.focus_frame(F, 'hold')", "ScannerError", "session is closed"),
    ("s.close()", "ran", ""),
]


def test_a_closed_session(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-5000"), RUN_CALLS, f"""
        s = vexlor.Session(where)
        s.close()
        n = len(u.log())
        result = [outcome(call) for call in {[c for c, _, _ in CLOSED_CALLS]!r}] + [len(u.log()) - n]
    """)).result
    assert out == [[e, t] for _, e, t in CLOSED_CALLS] + [0]


# focus_frame's forms of `focus` on an LS-5000, over FRAME: the autofocus point it sent (x, y),
# or the lens position it moved to, and what it answered.
FOCUS_FORMS = [
    ("None", [50, 2000], "focused"),
    ("'AUTO'", [50, 2000], "focused"),
    ("'auto'", [50, 2000], "focused"),
    ("(0.25, 0.75)", [25, 2500], "focused"),
    ("(0, 1)", [0, 3000], "focused"),
    ("'Hold'", None, "skipped"),
    ("400", 400, "focused"),
]


# `focus_sent(form, n)`: what focusing in `form` sent the unit since its log entry n: the autofocus
# point (x, y), the lens position it moved to, or nothing.
FOCUS_SENT = f"""
def focus_sent(form, n):
    if form == '400':
        return u.focus
    executes = [out for cdb, out in u.log(with_data=True)[n:] if cdb[0] == {EXECUTE}]
    if not executes:
        return None
    p = executes[0]
    return [int.from_bytes(p[1:5], 'big'), int.from_bytes(p[5:9], 'big')]
"""


def test_focus_frame_forms(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-5000"), RUN_CALLS, FOCUS_SENT, f"""
        s = vexlor.Session(where)
        result = []
        for form in {[f for f, _, _ in FOCUS_FORMS]!r}:
            n = len(u.log())
            name, position = s.focus_frame(F, eval(form))
            result.append([focus_sent(form, n), name, position == u.focus])
    """)).result
    assert out == [[did, name, True] for _, did, name in FOCUS_FORMS]


def test_focus_frame_that_misses_answers_not_reached(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-5000"), RUN_CALLS, """
        s = vexlor.Session(where)
        u.focus_found = False
        got = s.focus_frame(F)
        result = [type(got).__name__, got[0], got[1] == u.focus, outcome('s.autofocus(50, 2000)')[0],
                  outcome('s.focus_frame(F, 70000)'), outcome('s.focus_frame(F, u.focus_range[1] + 1)')[0]]
    """)).result
    assert out == ["tuple", "not_reached", True, "ScannerError",
                   ["ValueError", 'focus is "auto", "hold", a position, or an (x, y) point, not 70000'],
                   "UnsupportedError"]


def test_discovery_without_a_thumbnail(emulated):
    # The LS-9000 publishes its frame table; the LS-5000 places frames at the address page's pitch.
    out = emulated(code(PRELUDE, """
        a = tb.add_sg('sg0', 'LS-9000')
        b = tb.add_usb('LS-5000', 1, [2])
        import vexlor
        result = {}
        for where in ['/dev/sg0', 'usb:001-2']:
            calls = []
            with vexlor.Session(where) as s:
                d = s.discover_frames(progress=lambda *a: calls.append(a))
                same = d.frames == d.frames and d.frames is not d.frames
                result[where] = [type(d).__name__, d.frames[:2], len(d.frames), d.thumbnail, d.addresses_per_column,
                                 d.contrast, d.thumbnail_complete, d.thumbnail_blocks, calls, same,
                                 s.discover_frames('135', None).frames == d.frames]
    """)).result
    nine = out["/dev/sg0"]
    assert nine[0] == "Discovery" and nine[2] == 3 and nine[3:] == [None, None, None, None, None, [], True, True]
    five = out["usb:001-2"]
    assert five[0] == "Discovery" and five[2] >= 1 and five[3:9] == [None, None, None, None, None, []]
    for frames in (nine[1], five[1]):
        assert all(len(f) == 4 and f[0] < f[2] and f[1] < f[3] for f in frames)


def test_meter_frame_by_the_units_own_exposure_pass(emulated):
    # The emulated units run an exposure pass themselves (it leaves the times as they were); the
    # answer is keyed by channel name and carries the infrared channel when asked for.
    out = emulated(code(PRELUDE, """
        a = tb.add_usb('LS-5000', 1, [2])
        b = tb.add_usb('LS-50', 1, [3])
        import vexlor
        result = {}
        for where, infrared in [('usb:001-2', False), ('usb:001-2', True), ('usb:001-3', False)]:
            calls = []
            with vexlor.Session(where) as s:
                got = s.meter_frame((1000, 0, 3000, 100), infrared, progress=lambda *a: calls.append(a))
                result[where + str(infrared)] = [sorted(got), all(type(v) is int for v in got.values()), calls]
    """)).result
    assert out == {
        "usb:001-2False": [["blue", "green", "red"], True, []],
        "usb:001-2True": [["blue", "green", "infrared", "red"], True, []],
        "usb:001-3False": [["default"], True, []],
    }


# scan_frame's recipe and exposures as the windows it sets show them, on an LS-5000. Each row:
# keyword arguments (focus "hold" besides), then the windows of the image pass as (id, x dpi,
# interleaving, readings - 1, exposure) and the number of SCANs (two when the unit's exposure pass
# ran first, which leaves its exposures in the windows: METERED stands for any it chose).
METERED = -1
RECIPES = [
    ("exposures={'Red': 10000, 'GREEN': 20000, 'blue': 30000}",
     [(1, 4000, 0x40, 0, 10000), (2, 4000, 0x40, 0, 20000), (3, 4000, 0x40, 0, 30000)], 1),
    # An empty dict is still given: nothing is metered.
    ("exposures={}", [(1, 4000, 0x40, 0, 0), (2, 4000, 0x40, 0, 0), (3, 4000, 0x40, 0, 0)], 1),
    ("exposures=None", [(1, 4000, 0x40, 0, METERED), (2, 4000, 0x40, 0, METERED), (3, 4000, 0x40, 0, METERED)], 2),
    ("superfine=True, exposures={}", [(1, 4000, 0x02, 0, 0), (2, 4000, 0x02, 0, 0), (3, 4000, 0x02, 0, 0)], 1),
    ("infrared=True, exposures={}", [(1, 4000, 0x40, 0, 0), (2, 4000, 0x40, 0, 0), (3, 4000, 0x40, 0, 0), (9, 4000, 0x40, 0, 0)], 1),
    # Cleaning needs the infrared plane, asked for or not.
    ("clean=True, exposures={'infrared': 40000}",
     [(1, 4000, 0x40, 0, 0), (2, 4000, 0x40, 0, 0), (3, 4000, 0x40, 0, 0), (9, 4000, 0x40, 0, 40000)], 1),
    ("dpi=2000, samples=4, exposures={}", [(1, 2000, 0x40, 3, 0), (2, 2000, 0x40, 3, 0), (3, 2000, 0x40, 3, 0)], 1),
]


def test_scan_frame_recipe_and_exposures_reach_the_windows(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-5000"), RUN_CALLS, f"""
        s = vexlor.Session(where)
        result = []
        for kwargs in {[k for k, _, _ in RECIPES]!r}:
            n = len(u.log())
            calls = []
            got = outcome(f"s.scan_frame(F, focus='hold', progress=lambda *a: calls.append(a), {{kwargs}})")
            sent = u.log(with_data=True)[n:]
            scans = [i for i, (cdb, _) in enumerate(sent) if cdb[0] == {SCAN}]
            last = [d[8:] for cdb, d in sent[scans[-2] + 1 if len(scans) > 1 else 0:scans[-1]] if cdb[0] == {SET_WINDOW}]
            windows = [[w[0], int.from_bytes(w[2:4], 'big'), w[44], w[40] >> 4, int.from_bytes(w[46:50], 'big')]
                       for w in sorted(last, key=lambda w: w[0])]
            result.append([windows, len(scans), got, sorted({{c[:2] for c in calls}})])
        result.append(s.media_loaded())  # still usable
    """)).result
    *rows, usable = out
    for (kwargs, windows, scans), got in zip(RECIPES, rows):
        metered = [w[:4] + [METERED if w[4] > 0 else 0] for w in got[0]]
        assert [metered if scans == 2 else got[0]] + got[1:] == [[list(w) for w in windows], scans, ["ran", ""],
                                                                  [["scan", 0]]], kwargs
    assert usable is True


@pytest.mark.serial("a thread that must tick 50 times while the unit is busy for about a second")
@pytest.mark.real_time  # threads run while the unit is busy
def test_members_wait_for_a_frame_call_without_holding_up_other_threads(emulated):
    # focus_frame runs an autofocus the unit keeps busy for ten polls (about a second); meanwhile
    # capabilities and icc_profile on the same session wait for it, and other threads keep running.
    out = emulated(code(PRELUDE, unit_for("LS-5000"), f"""
        import threading
        import vexlor
        s = vexlor.Session(where)
        u.takes(0xA0, 10)
        order, ticks, done = [], [0], threading.Event()

        def count():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        def focus():
            order.append(s.focus_frame({FRAME!r})[0])

        counter, worker = threading.Thread(target=count), threading.Thread(target=focus)
        counter.start()
        mark = len(u.log())
        worker.start()
        while not any(c[0] == {EXECUTE} and c[2] == 0xA0 for c in u.log()[mark:]):
            time.sleep(0.005)
        before = ticks[0]
        model = s.capabilities.model
        sent_by_then = len(u.log())
        size = len(s.icc_profile('positive'))
        worker.join(30)
        done.set()
        counter.join()
        # Every command of focus_frame (the last reads the lens position) had gone out by then.
        result = [order, model, size, sent_by_then == len(u.log()), u.opcodes()[-1], ticks[0] - before > 50]
    """)).result
    assert out == [["focused"], "LS-5000", 223268, True, 0xE1, True]


# `exposures` keyed by channels each unit has, and by channels it does not: a unit with red, green
# and blue windows (and infrared beside them) has no default window, and one that scans its
# colours in one default window has only that. Each row: the unit, the exposures, and the error's
# text, or the exposures the scan came back with. A refusal sends nothing.
HAS_RGB = "its channels are 'red', 'green', 'blue', 'infrared'"
HAS_DEFAULT = "its channels are 'default'"
EXPOSURE_KEYS = [
    ("LS-5000", {"red": 100, "gren": 200, "blue": 300}, f"names 'gren', which is no channel of this unit; {HAS_RGB}"),
    ("LS-5000", {"purple": 1000}, f"names 'purple', which is no channel of this unit; {HAS_RGB}"),
    ("LS-5000", {"Default": 1000}, f"names 'Default', which is no channel of this unit; {HAS_RGB}"),
    ("LS-5000", {"red": 20000, "NeutralGray": 1000}, f"names 'NeutralGray', which is no channel of this unit; {HAS_RGB}"),
    ("LS-5000", {"RED": 20000, "infrared": 30000}, {"red": 20000}),  # infrared is the unit's, though not scanned
    ("LS-5000", {"RED": 20000, "red": 30000}, "names one channel twice: 'RED' and 'red'"),
    ("LS-5000", {"Blue": 1, "green": 2, "bluE": 3}, "names one channel twice: 'Blue' and 'bluE'"),
    ("LS-9000", {"purple": 1000}, f"names 'purple', which is no channel of this unit; {HAS_RGB}"),
    ("LS-9000", {"green": 25000}, {"green": 25000}),
    ("LS-40", {"purple": 1000}, f"names 'purple', which is no channel of this unit; {HAS_DEFAULT}"),
    ("LS-40", {"red": 100, "gren": 200, "blue": 300}, f"names 'red', which is no channel of this unit; {HAS_DEFAULT}"),
    ("LS-40", {"infrared": 30000}, f"names 'infrared', which is no channel of this unit; {HAS_DEFAULT}"),
    ("LS-40", {"Default": 20000}, {"default": 20000}),
    ("LS-40", {"default": 20000, "DEFAULT": 20000}, "names one channel twice: 'default' and 'DEFAULT'"),
    ("LS-50", {"green": 20000}, f"names 'green', which is no channel of this unit; {HAS_DEFAULT}"),
    ("LS-50", {"default": 20000}, {"default": 20000}),
]
# `samples` a unit does not read: the error's text, or True when the scan ran.
SAMPLES = [
    ("LS-40", 2, "multisampling: this unit reads each line once, so samples must be 1"),
    ("LS-40", 16, "multisampling: this unit reads each line once, so samples must be 1"),
    ("LS-50", 2, "multisampling: this unit reads each line once, so samples must be 1"),
    ("LS-5000", 2, True),
    ("LS-9000", 17, "readings a line: 17 readings of a line is outside 1 to 16"),
]


@pytest.mark.parametrize("model", ["LS-40", "LS-50", "LS-5000", "LS-9000"])
def test_exposures_and_samples_the_unit_does_not_have_are_refused_before_anything_is_sent(emulated, model):
    keys = [(e, want) for m, e, want in EXPOSURE_KEYS if m == model]
    samples = [(n, want) for m, n, want in SAMPLES if m == model]
    out = emulated(code(PRELUDE, unit_for(model), TRUTH, f"""
        s = vexlor.Session(where)
        F = film_frame(u, 0.3)
        low = s.capabilities.optical_dpi // 8

        def tried(call):
            n = len(u.log())
            try:
                return [call(), len(u.log()) - n]
            except Exception as e:
                return [type(e).__name__ + ': ' + str(e), len(u.log()) - n]

        result = [tried(lambda: s.scan_frame(F, dpi=low, exposures=e, focus='hold').exposures) for e in {[e for e, _ in keys]!r}]
        result += [tried(lambda: s.scan_frame(F, dpi=low, samples=n, exposures={{}}, focus='hold').complete)
                   for n in {[n for n, _ in samples]!r}]
    """)).result
    for (given, want), (got, sent) in zip(keys + samples, out):
        if isinstance(want, str):
            error = "ValueError: scan_frame(): argument 'exposures' " if isinstance(given, dict) else "UnsupportedError: "
            assert (got, sent) == (error + want, 0), given
        else:
            assert got == want and sent > 0, given


# Ctrl-C while the unit is "becoming ready" for the pass, on a unit that goes on answering so for
# two seconds after it has taken ABORT: once the ABORT is taken nothing is left to wait for, so
# KeyboardInterrupt comes within a second of the signal with a WARN that says the unit is not
# ready yet; the next scan's own status protocol waits for it and the scan is whole.
UNREADY = "the scan is stopped, but the unit is not ready yet - the next command waits for it"


@pytest.mark.serial("KeyboardInterrupt within 1 s of the signal, on the wall clock")
@pytest.mark.real_time  # how soon Ctrl-C ends the wait
@pytest.mark.parametrize("model", ["LS-50", "LS-5000", "LS-4000", "LS-9000"])  # over USB and over SG
def test_ctrl_c_while_the_unit_becomes_ready_for_the_pass_ends_within_a_second(emulated, model):
    out = emulated(code(PRELUDE, unit_for(model), TRUTH, SIGNALS, f"""
        vexlor.init_logging()
        s = vexlor.Session(where)
        F = film_frame(u, 0.3)
        low = s.capabilities.optical_dpi // 8
        u.script_image(start_polls=10**9, abort_polls=20)
        n = len(u.log())
        interrupt_in(0.5)
        got = outcome(lambda: s.scan_frame(F, dpi=low, exposures={{}}, focus='hold'))
        print('--- raised', file=sys.stderr, flush=True)
        sent = u.opcodes()[n:]
        u.script_image()
        r = s.scan_frame(F, dpi=low, exposures={{}}, focus='hold')
        result = [got, sent[sent.index({SCAN}):][-2:], r.complete]
        s.close()
    """), env={"RUST_LOG": "vexlor=warn"}, timeout=60)
    (raised, took), stopped, complete = out.result
    print(f"\n{model}: {raised} {took} s after Ctrl-C")
    assert raised == "KeyboardInterrupt" and took < 1.0
    assert stopped == [ABORT, 0x00]  # one look at the unit after ABORT, no wait for it
    warned = [line for line in out.stderr[:out.stderr.index("--- raised")].splitlines() if "WARN vexlor::session" in line]
    assert len(warned) == 1 and UNREADY in warned[0] and "ActivatingOperation" in warned[0], out.stderr
    assert complete is True


def test_scan_frame_focuses_as_focus_frame_does(emulated):
    # The same forms as focus_frame's, through scan_frame: what reached the unit, and what the
    # result says (focused, and the lens position the unit then reports).
    out = emulated(code(PRELUDE, unit_for("LS-5000"), RUN_CALLS, FOCUS_SENT, f"""
        s = vexlor.Session(where)
        result = []
        for form in {[f for f, _, _ in FOCUS_FORMS]!r}:
            u.focus = 123
            n = len(u.log())
            r = s.scan_frame(F, exposures={{}}, **({{}} if form == 'None' else {{'focus': eval(form)}}))
            result.append([focus_sent(form, n), r.focused, r.focus_position, u.focus, u.found_focus])
    """)).result
    for (form, did, name), (sent, focused, position, lens, found) in zip(FOCUS_FORMS, out):
        assert [sent, focused, position] == [did, name, lens], form
        # Autofocus leaves the lens where the unit found focus; hold leaves it where it was.
        assert lens == {"400": 400, "'Hold'": 123}.get(form, found), form


# scan_frame and meter_frame with and without the white-balance lock, metered by the unit itself or
# by the host: the unit's own pass takes AE_WB windows (40h) with the lock and AE (20h) without;
# the LS-40 has no AE_WB, so with the lock the host meters in passes of its own ("meter" reports).
AE, AE_WB, HOST = 0x20, 0x40, "host"
METERINGS = [("LS-5000", True, AE_WB), ("LS-5000", False, AE), ("LS-40", True, HOST), ("LS-40", False, AE)]


@pytest.mark.parametrize("model, lock, how", METERINGS)
def test_metering_with_and_without_the_lock_and_the_exposures_it_leaves(emulated, model, lock, how):
    out = emulated(code(PRELUDE, unit_for(model), RUN_CALLS, f"""
        f = u.film()['frames'][0]
        frame = (f['top'], f['left'], f['top'] + 1200, f['left'] + 1200)
        NAMES = {{0: 'default', 1: 'red', 2: 'green', 3: 'blue'}}
        s = vexlor.Session(where)
        metered = s.meter_frame(frame, lock_white_balance={lock})
        n = len(u.log())
        calls = []
        r = s.scan_frame(frame, dpi=500, focus='hold', lock_white_balance={lock},
                         progress=lambda *a: calls.append(list(a[:2])))
        sent = u.log(with_data=True)[n:]
        scans = [i for i, (cdb, _) in enumerate(sent) if cdb[0] == {SCAN}]
        first = [d[8:] for cdb, d in sent[:scans[0]] if cdb[0] == {SET_WINDOW}]
        last = [d[8:] for cdb, d in sent[scans[-2] + 1:scans[-1]] if cdb[0] == {SET_WINDOW}]
        result = dict(kinds=sorted({{w[42] for w in first}}),
                      exposed={{NAMES[w[0]]: int.from_bytes(w[46:50], 'big') for w in last}},
                      exposures=r.exposures, metered=metered, scans=len(scans),
                      meter_reports=sorted({{c[1] for c in calls if c[0] == 'meter'}}))
    """)).result
    exposures = out["exposures"]
    # What the result says the frame was exposed at is what the image pass's windows carried, and
    # what meter_frame answers for the same lock; every time was chosen, none left at 0.
    assert exposures == out["exposed"] == out["metered"] and all(t > 0 for t in exposures.values())
    assert sorted(exposures) == (["default"] if model == "LS-40" else ["blue", "green", "red"])
    if how == HOST:
        # One or more complete passes of the host's own, each reported; none of them a metering kind.
        assert out["meter_reports"] and out["meter_reports"][0] == 1 and out["scans"] == len(out["meter_reports"]) + 1
        assert not any(k & (AE | AE_WB) for k in out["kinds"])
    else:
        assert out["kinds"] == [how] and out["scans"] == 2 and out["meter_reports"] == []


# discover_frames on the LS-8000, whose holder says 6x6: the format a caller names instead is the
# frame length the thumbnail is fitted with (feed addresses at 4000 dpi), and the frames found are
# that long, rounded up to the unit's block of three rows twelve lines apart.
FORMATS = [(None, "66", 8964, 8964), ("67", "67", 10945, 10980), ("645", "645", 6696, 6696), ("40", "40", 6299, 6300)]


def test_discovery_fits_the_format_given_over_the_holders(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-8000"), f"""
        import vexlor
        vexlor.init_logging()
        s = vexlor.Session(where)
        result = []
        for fmt in {[f for f, _, _, _ in FORMATS]!r}:
            d = s.discover_frames(fmt)
            result.append(sorted({{b - t for t, _, b, _ in d.frames}}) + [len(d.frames)])
    """), env={"RUST_LOG": "vexlor::scan::framing=info"})
    lengths = re.findall(r"frame length format=(\w+) length=(\d+)", out.stderr)
    assert lengths == [(name, str(length)) for _, name, length, _ in FORMATS]
    assert out.result == [[tall, 3] for _, _, _, tall in FORMATS]
