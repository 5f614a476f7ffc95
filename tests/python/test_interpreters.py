# The module in a process with more than one interpreter: it works in the main interpreter alone.
# A sub-interpreter's import is refused, whenever it comes, and nothing that interpreter does (its
# import, its end, during the process's exit included) reaches the main one's module, its
# sessions or its exit.
import pytest

from test_session import PRELUDE, code, unit_for

REFUSED = ["ImportError", "vexlor works in the main interpreter of a process, not in a sub-interpreter"]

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

# What a working module answers.
USE = "[len(vexlor.list_devices()), vexlor.Session(where).capabilities.model]"
"""


def test_a_sub_interpreter_is_refused_and_leaves_the_main_one_whole(emulated):
    out = emulated(code(PRELUDE, unit_for("LS-5000"), INTERPRETERS, """
        import vexlor
        vexlor.Session(where).close()
        kept = vexlor.Session(where)
        i = interpreters.create()
        tries = [sub(i, "import vexlor"), sub(i, "import vexlor\\nresult = 'loaded'")]
        interpreters.destroy(i)
        # The main interpreter's module, its open session and a new one, its exit still to come.
        result = [tries, outcome("[len(vexlor.list_devices()), kept.capabilities.model, kept.media_loaded()]")]
        kept.close()
        result += [u.reserved, outcome(USE), u.reserved]
    """)).result
    tries, kept, released, use, reserved = out
    assert kept == [1, "LS-5000", True]
    assert tries == [REFUSED, REFUSED]
    assert use == [1, "LS-5000"]
    assert released is reserved is False


@pytest.mark.parametrize("destroyed", [True, False], ids=["destroyed", "alive-at-exit"])
def test_a_sub_interpreter_that_tries_first_leaves_the_module_to_the_main_one(emulated, destroyed):
    # The sub-interpreter tries before the main one loads the module and after, and is destroyed
    # or still alive when the process ends, while the main interpreter holds a session open: the
    # process ends with its own status (the runner checks it) and the main exit releases the unit.
    out = emulated(code(PRELUDE, unit_for("LS-5000"), INTERPRETERS, """
        import atexit
        # Registered before the module's own exit handler, so it runs after it.
        atexit.register(lambda: sys.stdout.write('\\n@@' + json.dumps(result + [u.reserved]) + '\\n'))
        i = interpreters.create()
        result = [sub(i, "import vexlor\\nresult = 'loaded'")]
        result.append(outcome("__import__('vexlor') and 'loaded'"))
        import vexlor
        result.append(outcome(USE))
        result.append(sub(i, "import vexlor\\nresult = 'loaded'"))
        kept = vexlor.Session(where)
        result += [kept.media_loaded(), u.reserved]
        if DESTROYED:
            interpreters.destroy(i)
    """.replace("DESTROYED", str(destroyed)))).result
    before, imported, use, after, loaded, reserved, reserved_after_exit = out
    assert [before, after] == [REFUSED, REFUSED]
    assert imported == "loaded" and use == [1, "LS-5000"]
    assert loaded is True and reserved is True
    assert reserved_after_exit is False
