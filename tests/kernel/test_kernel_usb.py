# The kernel lane over USB: the emulated unit as a gadget on the kernel's dummy host controller
# (tests/kernel/gadget), the module reaching it through the real usbfs and libusb inside a VM on
# Debian's own kernel. Each case boots its own guest (tests/kernel/run-vm) and prints what it
# measured there.
import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
GADGET = ROOT / "build" / "test" / "tests" / "kernel" / "vexlor-gadget"
USB_MODULES = "dummy_hcd,gadgetfs"


@pytest.fixture(scope="session")
def lane():
    """The VM's kernel and tools; a machine that cannot run them skips the lane, saying why."""
    r = subprocess.run([str(ROOT / "tests" / "kernel" / "prepare")], capture_output=True, text=True)
    if r.returncode == 3:
        pytest.skip(r.stderr.strip())
    assert r.returncode == 0, r.stdout + r.stderr
    assert GADGET.exists(), f"{GADGET} is missing: build the tests first"


def in_vm(modules, *command, timeout=600):
    """Runs `command` in a guest and returns the JSON it printed after "@@"."""
    r = subprocess.run([str(ROOT / "tests" / "kernel" / "run-vm"), "--modules", modules, "--timeout", str(timeout), "--",
                        *command], cwd=ROOT, capture_output=True, text=True, timeout=timeout + 60)
    assert r.returncode == 0, f"guest status {r.returncode}:\n{r.stdout}\n{r.stderr}"
    marker = r.stdout.rfind("\n@@")
    assert marker >= 0, r.stdout + r.stderr
    return json.loads(r.stdout[marker + 3:].splitlines()[0])


def usb_case(case):
    return in_vm(USB_MODULES, sys.executable, str(ROOT / "tests" / "kernel" / "gadget" / "guest.py"), str(GADGET), case)


# What each case must see. flow: the README's flow at the lowest resolution on a small crop, the
# unit listed under the location the host's USB core gave it, its reservation taken and given
# back. interrupt: SIGINT while the unit holds an image READ's data phase ends the call with
# Python's own KeyboardInterrupt within a second or so (TCG runs about 50 times slower than the
# machine), the pass stopped on the unit, and the next scan is whole.
def seen(case, out):
    if case == "flow":
        scan = out["scan"]
        return {"listed": out["listed"] == [[out["location"], "VEXEMU LS-5000 ED"]], "model": out["model"],
                "loaded": out["loaded"], "found a frame": out["frames"] >= 1, "focus": out["focus"],
                "scan": [scan["complete"], scan["colors"], scan["ir"], min(scan["shape"]) > 0],
                "profile": out["profile"] > 0, "reserved and released": out["reserved and released"]}
    return {"raised": out["raised"], "signalled": out["signalled"],
            "within 2 s": out["seconds"].get("interrupt", 99) < 2.0, "aborted": out["aborted"],
            "next scan complete": out["next scan complete"]}


EXPECTED = {
    "flow": {"listed": True, "model": "LS-5000", "loaded": True, "found a frame": True, "focus": "focused",
             "scan": [True, ["blue", "green", "red"], True, True], "profile": True, "reserved and released": True},
    "interrupt": {"raised": "KeyboardInterrupt", "signalled": 1, "within 2 s": True, "aborted": True,
                  "next scan complete": True},
}


@pytest.mark.parametrize("link, case", [("usb", "flow"), ("usb", "interrupt")])
def test_on_the_real_kernel(lane, link, case):
    out = usb_case(case)
    print(f"{link} {case}: {out.get('commands', '')} {json.dumps(out['seconds'])}")
    assert seen(case, out) == EXPECTED[case], out
