# The module in a process with more than one interpreter: the first interpreter to load it has it
# for the life of the process. Another interpreter's import is refused, and nothing that
# interpreter does (its import, its end) reaches the first one's module, its sessions or its exit.
from test_session import PRELUDE, code, unit_for

REFUSED = ["ImportError", "vexlor works in one interpreter of a process, and another interpreter of this process "
           "loaded it first"]

# `sub(i, body)` runs body in interpreter i and answers the `result` it leaves, or the name and text
# of the exception that ended it. `outcome(text)` does the same in this interpreter.
INTERPRETERS = """
import _xxsubinterpreters as interpreters
import textwrap

def sub(i, body):
    r, w = os.pipe()
    script = ("import json, os\\nresult = None\\ntry:\\n" + textwrap.indent(textwrap.dedent(body), '    ')
              + "\\nexcept Exception as e:\\n    result = [type(e).__name__, str(e)]\\n"
              + "os.write(w, json.dumps(result).encode())\\n")
    interpreters.run_string(i, script, {'w': w, 'where': where})
    os.close(w)
    with os.fdopen(r) as f:
        return json.loads(f.read())

def outcome(text):
    try:
        return eval(text)
    except Exception as e:
        return [type(e).__name__, str(e)]

# What a working module answers, in either interpreter.
USE = "[len(vexlor.list_devices()), vexlor.Session(where).capabilities.model]"
"""


def test_an_interpreter_after_the_first_is_refused_and_leaves_it_whole(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-5000"), INTERPRETERS, """
        import vexlor
        vexlor.Session(where).close()
        kept = vexlor.Session(where)
        i = interpreters.create()
        tries = [sub(i, "import vexlor"), sub(i, "import vexlor\\nresult = 'loaded'")]
        interpreters.destroy(i)
        # The first interpreter's module, its open session and a new one, its exit still to come.
        result = [tries, outcome("[len(vexlor.list_devices()), kept.capabilities.model, kept.media_loaded()]")]
        kept.close()
        result += [u.reserved, outcome(USE), u.reserved]
    """)).result
    tries, kept, released, use, reserved = out
    assert kept == [1, "LS-5000", True]
    assert tries == [REFUSED, REFUSED]
    assert use == [1, "LS-5000"]
    assert released is reserved is False


def test_an_interpreter_that_loads_it_first_keeps_it(emulated):
    # The first interpreter is not the main one: the main one is refused, for good, and its refused
    # import leaves the first one's module working.
    out = emulated(code(PRELUDE, unit_for("LS-5000"), INTERPRETERS, """
        i = interpreters.create()
        result = [sub(i, "import vexlor\\nresult = " + USE)]
        result.append(outcome("__import__('vexlor') and 'loaded'"))
        result.append(sub(i, "import vexlor\\nresult = " + USE))
        interpreters.destroy(i)
        result += [outcome("__import__('vexlor') and 'loaded'"), u.reserved]
    """)).result
    first, refused, again, after, reserved = out
    assert [refused, after] == [REFUSED, REFUSED]
    assert first == again == [1, "LS-5000"]
    assert reserved is False
