"""One case of the kernel lane over USB, run inside the VM (tests/kernel/run-vm): the emulated unit
served by vexlor-gadget on the dummy host controller, the module driving it through the real usbfs
and libusb. Prints one line "@@" + JSON: what the case saw and how long each step took.

    python tests/kernel/gadget/guest.py GADGET {flow|interrupt} [--model LS-5000]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

RESERVE, RELEASE, ABORT = 0x16, 0x17, 0xC0


class Gadget:
    """vexlor-gadget: its requests, and the log of the commands the unit received."""

    def __init__(self, program, model):
        self.log = "/tmp/unit.log"
        self.proc = subprocess.Popen([program, "--model", model, "--log", self.log], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()

    def line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the gadget ended (status {self.proc.wait()})")
        return line.strip()

    def ask(self, request):
        with self.lock:
            self.proc.stdin.write(request + "\n")
            self.proc.stdin.flush()
            return self.line()

    def arrived(self):
        """Operation codes of the commands the unit received, in order."""
        with open(self.log) as f:
            return [int(l.split()[2][:2], 16) for l in f if l.split()[1] == "arrive"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def crop(frame, share=0.25):
    """The middle of `frame`, `share` of its size each way."""
    t, l, b, r = tuple(frame)
    dy, dx = int((b - t) * (1 - share) / 2), int((r - l) * (1 - share) / 2)
    return (t + dy, l + dx, b - dy, r - dx)


def flow(vexlor, gadget, where, seconds):
    """The README's flow at the lowest resolution on a small crop of the first frame."""
    result = {}
    t0 = time.monotonic()
    devices = vexlor.list_devices()
    seconds["list"] = time.monotonic() - t0
    result["listed"] = [[d.location, d.name] for d in devices]
    t = time.monotonic()
    with vexlor.Session(where) as s:
        seconds["open"] = time.monotonic() - t
        result["model"] = s.capabilities.model
        result["loaded"] = s.media_loaded()
        s.load()
        d = s.discover_frames()
        result["frames"] = len(d.frames)
        focus = s.focus_frame(d.frames[0])
        result["focus"] = focus[0]
        low = s.capabilities.x_dpi_range[0]
        t = time.monotonic()
        r = s.scan_frame(crop(d.frames[0]), dpi=low, infrared=True, clean=True)
        seconds["scan"] = time.monotonic() - t
        result["scan"] = {"complete": r.complete, "cleaned": r.cleaned, "dpi": [r.dpi, low],
                          "colors": sorted(r.colors), "ir": r.ir is not None and r.ir.size > 0,
                          "shape": list(r.colors["red"].shape)}
        result["profile"] = len(s.icc_profile("positive") or b"")
        s.eject()
    seconds["flow"] = time.monotonic() - t0
    arrived = gadget.arrived()
    # The reservation is the unit's: both ends of it reached it.
    result["reserved and released"] = RESERVE in arrived and arrived[-1] == RELEASE
    result["commands"] = len(arrived)
    return result


def interrupt(vexlor, gadget, where, seconds):
    """SIGINT while the unit holds an image READ's data phase: Python's own KeyboardInterrupt at
    once, the pass stopped on the unit (ABORT reached it), and the next scan whole."""
    result = {}
    fired = []
    done = threading.Event()

    def fire_when_held():
        while not done.is_set():
            if gadget.ask("held") == "held 1":
                fired.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.02)

    with vexlor.Session(where) as s:
        frame = crop(s.discover_frames().frames[0])
        low = s.capabilities.x_dpi_range[0]
        assert gadget.ask("hold 28 00") == "ok"
        mark = len(gadget.arrived())
        watcher = threading.Thread(target=fire_when_held)
        watcher.start()
        try:
            s.scan_frame(frame, dpi=low)
            result["raised"] = "returned"
        except BaseException as e:  # noqa: B036 - the case is what the call raises
            result["raised"] = type(e).__name__
            if fired:
                seconds["interrupt"] = time.monotonic() - fired[0]
        done.set()
        watcher.join()
        result["signalled"] = len(fired)
        result["aborted"] = ABORT in gadget.arrived()[mark:]
        r = s.scan_frame(frame, dpi=low)
        result["next scan complete"] = r.complete
    return result


CASES = {"flow": flow, "interrupt": interrupt}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("gadget")
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--model", default="LS-5000")
    a = p.parse_args()
    seconds = {}
    gadget = Gadget(a.gadget, a.model)
    try:
        ready = gadget.line().split()
        assert ready[:1] == ["ready"], ready
        where = ready[1]
        import vexlor
        result = CASES[a.case](vexlor, gadget, where, seconds)
        result["location"] = where
    finally:
        gadget.close()
    result["seconds"] = {k: round(v, 3) for k, v in seconds.items()}
    sys.stdout.write("\n@@" + json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
