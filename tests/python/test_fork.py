# A child forked in the middle of a call, by the call's progress callback or by a signal's
# handler: the call's threads and link stayed in the parent, so the child leaves the call at once,
# told whose it is (or with its own SystemExit or KeyboardInterrupt), and sends the unit nothing;
# the parent's call goes on as if there had been no fork.
import pytest

from test_session import PRELUDE, code, unit_for

SESSION = "this session belongs to the process that opened it, not to a process forked from it"

# `forking()` forks: in the child it answers True, with a watchdog set (a child left in the call is
# ended by it, and says nothing); in the parent it waits for what the child said and for its end.
# `leave_call(said)` is how the child ends once the call is left (or comes back).
FORKS = """
import signal, threading
parent, main = os.getpid(), threading.main_thread().ident
child = {}

def forking():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(5)
        os.close(r)
        child.update(w=w, at=time.monotonic())
        return True
    os.close(w)
    with os.fdopen(r) as said:
        child['said'] = json.loads(said.read() or 'null')
    child['status'] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return False

def leave_call(said):
    os.write(child['w'], json.dumps(said + [round(time.monotonic() - child['at'], 3)]).encode())
    os._exit(0)

def in_child(call):
    # What `call` did: in the child that ends the child, in the parent it is answered.
    try:
        got = ['returned', call()]
    except BaseException as e:
        if os.getpid() == parent:
            raise
        got = [type(e).__name__, str(e)]
    if os.getpid() != parent:
        leave_call(got[:1] if got[0] == 'returned' else got)
    return got[1]
"""

# How the child gets back into the call: the callback that forked answers None or False, calls
# sys.exit(), or closes the session first; the handler that forked returns, or raises KeyboardInterrupt.
WAYS = {
    ("callback", "none"): ["ScannerError", SESSION],
    ("callback", "false"): ["ScannerError", SESSION],
    ("callback", "exit"): ["SystemExit", "3"],
    ("callback", "close"): ["ScannerError", SESSION],
    ("handler", "return"): ["ScannerError", SESSION],
    ("handler", "ctrl-c"): ["KeyboardInterrupt", ""],
}


@pytest.mark.parametrize("at", ["mid", "last"])
@pytest.mark.parametrize("model", ["LS-50", "LS-4000"], ids=["usb", "sg"])
def test_a_child_forked_during_a_pass_leaves_it_at_once(emulated, model, at):
    # The pass is paced, and the unit answers the READ past its end "not ready" a few times, so a
    # signal sent once the callback of the chosen report has returned comes while the pass runs.
    out = emulated(code(PRELUDE, unit_for(model), FORKS, f"""
        import numpy
        import vexlor
        vexlor.init_logging('warn')
        f = u.film()['frames'][0]
        F = (f['top'], f['left'], f['top'] + 400, f['left'] + 400)
        u.script_image(rate=1_000_000, past_end='not ready', past_end_polls=3)
        s = vexlor.Session(where)

        def scan(progress):
            n = len(u.log())
            r = s.scan_frame(F, exposures={{}}, focus='hold', progress=progress)
            return r, u.opcodes()[n:]

        reports = []
        want, want_sent = scan(lambda stage, index, done, total: reports.append((done, total)))
        report = reports[1] if {at!r} == 'mid' else reports[-1]

        def signal_once_back():
            while sys._current_frames()[main].f_code.co_name == 'progress':
                time.sleep(0.001)
            signal.pthread_kill(main, signal.SIGUSR1)

        def back_in_call(way):
            if way == 'exit':
                sys.exit(3)
            if way == 'close':
                s.close()
            if way == 'ctrl-c':
                raise KeyboardInterrupt
            return False if way == 'false' else None

        result = []
        for trigger, way in {list(WAYS)!r}:
            signal.signal(signal.SIGUSR1, lambda *a: back_in_call(way) if forking() else None)

            def progress(stage, index, done, total):
                if (done, total) != report:
                    return None
                if trigger == 'handler':
                    threading.Thread(target=signal_once_back).start()
                elif forking():
                    return back_in_call(way)

            got, sent = in_child(lambda: scan(progress))
            exact = got.complete and all(numpy.array_equal(got.colors[c], want.colors[c]) for c in want.colors)
            result.append([child['said'], child['status'], exact, sent == want_sent])
        s.close()
        result = [result, u.reserved, u.scanning]
    """), timeout=120)
    rows, reserved, scanning = out.result
    for (trigger, way), (said, status, exact, same_commands) in zip(WAYS, rows):
        assert said, f"{trigger} {way}: the child was still in the call at its watchdog (status {status})"
        print(f"{trigger} {way}: the child left the call {said[-1]} s after the fork")
        assert [said[:-1], status] == [WAYS[trigger, way], 0], (trigger, way)
        # The parent's pass whole, and nothing sent but what an unforked pass sends.
        assert exact and same_commands, (trigger, way)
    assert [reserved, scanning] == [False, False]
    # Nor did the child try to clean up after a pass of the parent's.
    assert " WARN " not in out.stderr


# A handler that forks while its thread waits for a listing, or for an open, of the parent's.
LISTING = "this listing belongs to the process that started it, not to a process forked from it"
OPEN = "this open belongs to the process that started it, not to a process forked from it"


@pytest.mark.parametrize("call, model", [("listing", "LS-50"), ("open", "LS-50"), ("open", "LS-4000")],
                         ids=["listing", "open-usb", "open-sg"])
def test_a_child_forked_during_a_listing_or_an_open_leaves_it_and_does_its_own(emulated, call, model):
    # The parent's listing is held up by a unit that does not answer INQUIRY, its open (once the
    # unit is reserved) by the focus, which takes a second to move; the handler forks once that has
    # begun. The child then lists and opens for itself, and exits while a daemon thread's open of a
    # unit that stalls after RESERVE is under way: its exit waits for that open to stop and let go
    # of the unit.
    out = emulated(code(PRELUDE, unit_for(model, "a"), FORKS, f"""
        b = tb.add_sg('sg1', 'LS-4000')
        d = tb.add_usb('LS-50', 1, [3])
        m = tb.add_usb('LS-50', 1, [4])
        import vexlor
        vexlor.init_logging('warn')
        calls = {{'listing': vexlor.list_devices, 'open': lambda: vexlor.Session(where)}}
        # INQUIRY to the unit that will not answer it; the open's last step, the focus moving for a second.
        watched, began = {{'listing': (m, 0x12), 'open': (a, 0xC1)}}[{call!r}]
        a.takes(0xC1, 10)

        def opened(s):
            sent = a.opcodes()[n:]
            s.close()
            return sent

        # What the open sends when nothing forks.
        n = len(a.log())
        want_sent = opened(vexlor.Session(where))

        def child_goes_on(said):
            listed = '/dev/sg1' in [x.location for x in vexlor.list_devices()]
            with vexlor.Session('/dev/sg1') as other:
                loaded = other.media_loaded()
            threading.Thread(target=lambda: vexlor.Session('usb:001-3'), daemon=True).start()
            time.sleep(0.5)
            os.write(child['w'], json.dumps(said + [listed, loaded]).encode())
            sys.exit(0)

        def handler(*args):
            if not forking() and {call!r} == 'listing':
                raise KeyboardInterrupt  # the parent's listing, held up for seconds, ends here

        signal.signal(signal.SIGUSR1, handler)

        def signal_once_begun():
            while began not in watched.opcodes()[since:]:
                time.sleep(0.001)
            signal.pthread_kill(main, signal.SIGUSR1)

        d.stall(0x15, 'busy', 1)
        if {call!r} == 'listing':
            m.mute()
        n, since = len(a.log()), len(watched.log())
        threading.Thread(target=signal_once_begun).start()
        try:
            got = calls[{call!r}]()
        except BaseException as e:
            if os.getpid() == parent and not isinstance(e, KeyboardInterrupt):
                raise
            got = [type(e).__name__, str(e)]
        if os.getpid() != parent:
            child_goes_on(got + [round(time.monotonic() - child['at'], 3)])
        sent = opened(got) if {call!r} == 'open' else None
        result = [child['said'], child['status'], sent == want_sent if sent else None, a.reserved,
                  [0x16, 0x17] == [op for op in d.opcodes() if op in (0x16, 0x17)], d.reserved, b.reserved]
    """), timeout=120)
    said, status, same_commands, a_reserved, d_released, d_reserved, b_reserved = out.result
    assert said, f"the child said nothing (status {status})"
    print(f"the child left the {call} {said[2]} s after the fork")
    assert said[:2] == ["ScannerError", LISTING if call == "listing" else OPEN]
    assert [status, said[3:]] == [0, [True, True]]
    # The parent's open went on as if there had been no fork, and its close let go of the unit.
    assert same_commands is (None if call == "listing" else True) and a_reserved is False
    # The daemon's open had reserved its unit; the child's exit waited for it to stop and release it.
    assert [d_released, d_reserved, b_reserved] == [True, False, False]
    # The child left the unit of the parent's open to it without a word, not "could not release" it.
    assert " WARN " not in out.stderr


def test_a_child_forked_while_its_call_waits_for_the_session_stops_waiting(emulated):
    # A daemon thread's pass holds the session; the main thread's call waits for it when its
    # handler forks. The child has no such thread to wait for.
    out = emulated(code(PRELUDE, unit_for("LS-50"), FORKS, """
        import vexlor
        f = u.film()['frames'][0]
        u.script_image(rate=300_000)
        s = vexlor.Session(where)
        scanning = threading.Event()
        threading.Thread(target=lambda: s.scan_frame((f['top'], f['left'], f['top'] + 400, f['left'] + 400),
                                                     exposures={}, focus='hold', progress=lambda *a: scanning.set()),
                         daemon=True).start()
        scanning.wait()
        signal.signal(signal.SIGUSR1, lambda *a: forking())
        threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGUSR1)).start()
        in_child(s.media_loaded)
        result = [child['said'], child['status']]
    """), timeout=60)
    said, status = out.result
    assert said, f"the child was still waiting at its watchdog (status {status})"
    print(f"the child stopped waiting {said[-1]} s after the fork")
    assert [said[:-1], status] == [["ScannerError", SESSION], 0]
