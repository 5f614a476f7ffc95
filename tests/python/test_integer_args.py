# Integer arguments given as NumPy integers or as any object with __index__: each is the int it
# stands for, with the same range checks and texts, converted before anything reaches the unit.
import pytest

from test_session import PRELUDE, code

# How long the emulated unit takes is not what these tests check.
pytestmark = pytest.mark.skip_pauses

# Stand-ins for an int. Index is a plain object with __index__; it notes how many commands the unit
# had received when it was converted, and shows as its number, as NumPy's integers do.
STAND_INS = """
import numpy
import vexlor

sent_at = []

class Index:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        sent_at.append(len(u.log()))
        return self.value
    def __str__(self):
        return str(self.value)

class Raising:
    def __index__(self):
        raise LookupError('raised by __index__')

VARIANTS = {'int': int, 'int64': numpy.int64, 'uint16': numpy.uint16, 'index': Index}

def outcome(call, N):
    n = len(u.log())
    sent_at.clear()
    try:
        got = eval(call)
    except Exception as e:
        got = [type(e).__name__, str(e)]
    if isinstance(got, vexlor.ScanResult):
        planes = dict(got.colors, ir=got.ir)
        got = [got.dpi, got.rows, got.cols, got.exposures, got.focused, got.focus_position, got.blocks,
               {k: int(a.astype('uint64').sum()) for k, a in planes.items() if a is not None}]
    sent = [[cdb.hex(), data.hex()] for cdb, data in u.log(with_data=True)[n:]]
    return [got, sent, sorted(set(k - n for k in sent_at))]
"""

# Every integer argument of every method, each written N(value), on an LS-5000.
CALLS = [
    "s.focus_to(N(400))",
    "s.autofocus(N(100), N(200), color=N(2))",
    "s.focus_frame((N(1000), N(0), N(3000), N(100)), focus=N(450))",
    "s.meter_frame((N(1000), N(0), N(3000), N(100)))",
    "s.scan_frame((N(1000), N(0), N(3000), N(100)), dpi=N(500), samples=N(4),"
    " exposures={'red': N(30000), 'green': N(20000), 'blue': N(40000)}, focus=N(300))",
]


def test_integer_like_arguments_act_as_their_int(emulated):
    # One unit per stand-in, each taken through the same calls from the same state.
    out = emulated(code(PRELUDE, STAND_INS, f"""
        result = {{}}
        for port, (name, N) in enumerate(VARIANTS.items(), 2):
            u = tb.add_usb('LS-5000', 1, [port])
            with vexlor.Session(f'usb:001-{{port}}') as s:
                result[name] = [outcome(call, N) for call in {CALLS!r}]
    """), timeout=300).result
    plain = out.pop("int")
    moved, focused, framed, metered, scanned = (got for got, _, _ in plain)
    assert moved is None and focused is None and framed == ["focused", 450]
    assert sorted(metered) == ["blue", "green", "red"]
    assert scanned[3] == {"red": 30000, "green": 20000, "blue": 40000} and scanned[5] == 300
    assert all(sent for _, sent, _ in plain)
    for name, runs in out.items():
        for call, (got, sent, converted), (want, want_sent, _) in zip(CALLS, runs, plain):
            assert (got, sent) == (want, want_sent), (name, call)
            # An __index__ runs before the call sends anything.
            assert converted == ([0] if name == "index" else []), (name, call)


# Integers out of range, given as stand-ins, fail as the same int does; None of them reaches the unit.
OUT_OF_RANGE = [
    "s.focus_to(N(70000))",
    "s.focus_to(N(-1))",
    "s.autofocus(N(2**32), 0)",
    "s.autofocus(0, N(-1))",
    "s.autofocus(0, 0, color=N(256))",
    "s.scan_frame((1000, 0, 3000, N(2**32)))",
    "s.meter_frame((N(-1), 0, 3000, 100))",
    "s.focus_frame((1000, N(-5), 3000, 100))",
    "s.scan_frame(F, dpi=N(70000))",
    "s.scan_frame(F, samples=N(256))",
    "s.scan_frame(F, exposures={'red': N(-1)})",
    "s.scan_frame(F, focus=N(70000))",
    "s.focus_frame(F, focus=N(-1))",
]

# What is no int stays refused with today's text: floats of Python and NumPy, a NumPy bool; and
# what an __index__ raises is raised as it is.
NOT_INTS = [
    ("s.focus_to(numpy.float64(450))", "TypeError", "focus_to(): argument 'position' must be int, not numpy.float64"),
    ("s.focus_to(numpy.True_)", "TypeError", "focus_to(): argument 'position' must be int, not numpy.bool"),
    ("s.autofocus(100.0, 200)", "TypeError", "autofocus(): argument 'x' must be int, not float"),
    ("s.autofocus(100, 200, color=numpy.float32(1))", "TypeError",
     "autofocus(): argument 'color' must be int, not numpy.float32"),
    ("s.scan_frame((1000, 0, 3000, numpy.float64(100)))", "TypeError",
     "scan_frame(): argument 'frame' must be int, not numpy.float64"),
    ("s.scan_frame(F, dpi=numpy.float64(500))", "TypeError", "scan_frame(): argument 'dpi' must be int, not numpy.float64"),
    ("s.scan_frame(F, samples=4.0)", "TypeError", "scan_frame(): argument 'samples' must be int, not float"),
    ("s.scan_frame(F, exposures={'red': numpy.float64(100)})", "TypeError",
     "scan_frame(): argument 'exposures' must be int, not numpy.float64"),
    ("s.scan_frame(F, focus=numpy.float64(450))", "ValueError",
     'focus is "auto", "hold", a position, or an (x, y) point, not 450.0'),
    ("s.focus_frame(F, focus=numpy.True_)", "ValueError",
     'focus is "auto", "hold", a position, or an (x, y) point, not True'),
    ("s.focus_to(Raising())", "LookupError", "raised by __index__"),
    ("s.autofocus(0, 0, color=Raising())", "LookupError", "raised by __index__"),
    ("s.focus_frame(F, focus=Raising())", "LookupError", "raised by __index__"),
    ("s.scan_frame(F, exposures={'red': Raising()})", "LookupError", "raised by __index__"),
]


def test_refusals_are_those_of_int_and_reach_nothing(emulated):
    out = emulated(code(PRELUDE, STAND_INS, f"""
        F = (1000, 0, 3000, 100)
        u = tb.add_usb('LS-5000', 1, [2])
        s = vexlor.Session('usb:001-2')
        result = {{name: [outcome(call, N) for call in {OUT_OF_RANGE!r}]
                  for name, N in VARIANTS.items() if name != 'uint16'}}
        result['not_ints'] = [outcome(call, None)[:2] for call in {[c for c, _, _ in NOT_INTS]!r}]
    """)).result
    plain = out.pop("int")
    for call, (got, sent, _) in zip(OUT_OF_RANGE, plain):
        assert got[0] in ("OverflowError", "ValueError") and sent == [], (call, got)
    for name in ("int64", "index"):
        assert out[name] == [[got, [], [0] if name == "index" else []] for got, _, _ in plain], name
    for (call, error, text), (got, sent) in zip(NOT_INTS, out["not_ints"]):
        assert got == [error, text] and sent == [], call
