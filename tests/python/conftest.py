import functools
import importlib.util
import json
import os
import pty
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass

import pytest


@dataclass
class Outcome:
    result: object
    stderr: str


def _run(code, env=None, stderr_tty=False, timeout=60, skip_pauses=False):
    """Runs `code` in a fresh interpreter (one emulated testbed per process) and returns the
    JSON-decoded value it leaves in `result`, with everything it wrote to standard error.
    skip_pauses: its sessions skip the pauses they ask for (vexlor_emulator.pauses() lists them)."""
    body = "import json, os, sys, time\nresult = None\n"
    if skip_pauses:
        body += "import vexlor_emulator\nvexlor_emulator.skip_pauses()\n"
    body += textwrap.dedent(code)
    body += "\nsys.stdout.write('\\n@@' + json.dumps(result) + '\\n')\n"
    full_env = {k: v for k, v in os.environ.items() if k != "RUST_LOG"}
    full_env.update(env or {})
    preload = _sg_open()
    if preload:
        full_env["LD_PRELOAD"] = ":".join(p for p in [preload, full_env.get("LD_PRELOAD")] if p)
    if stderr_tty:
        leader, follower = pty.openpty()
        try:
            proc = subprocess.run([sys.executable, "-c", body], stdout=subprocess.PIPE, stderr=follower,
                                  env=full_env, timeout=timeout, text=True)
        finally:
            os.close(follower)
        chunks = []
        while True:
            try:
                data = os.read(leader, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        os.close(leader)
        err = b"".join(chunks).decode(errors="replace").replace("\r\n", "\n")
    else:
        proc = subprocess.run([sys.executable, "-c", body], capture_output=True, env=full_env, timeout=timeout,
                              text=True)
        err = proc.stderr
    assert proc.returncode == 0, f"snippet failed ({proc.returncode}):\n{err}"
    marker = proc.stdout.rfind("\n@@")
    assert marker >= 0, proc.stdout
    return Outcome(json.loads(proc.stdout[marker + 3:]), err)


@functools.cache
def _sg_open():
    """The library that opens the testbed's sg nodes as the kernel's driver does (built beside the
    emulator; it goes ahead of umockdev's in the snippets' processes)."""
    found = importlib.util.find_spec("vexlor_emulator")
    if found is None or found.origin is None:
        return None
    path = os.path.join(os.path.dirname(found.origin), "libvexlor-sg-open.so")
    assert os.path.exists(path), f"{path} is missing: build the emulator's targets"
    return path


@pytest.fixture
def run():
    return _run


def pytest_configure(config):
    config.addinivalue_line("markers", "skip_pauses: the snippets' sessions skip the pauses they ask for "
                            "(how long the unit takes is not what the test checks)")
    config.addinivalue_line("markers", "real_time: the snippets' sessions wait for real (how soon is the point), "
                            "whatever the module says")
    config.addinivalue_line("markers", "serial(reason): how soon something happens, on the wall clock, is the "
                            "test's point (the reason says what); scripts/test runs these one after another, beside "
                            "the parallel run of the others")
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker:
        # A worker of a parallel run: its snippets' testbeds and files go in a folder of its own.
        folder = os.path.join(tempfile.gettempdir(), worker)
        os.makedirs(folder, exist_ok=True)
        os.environ["TMPDIR"] = folder
        tempfile.tempdir = None


def pytest_collection_modifyitems(config, items):
    for item in items:
        marker = item.get_closest_marker("serial")
        if marker and not (marker.args and isinstance(marker.args[0], str) and marker.args[0].strip()):
            raise pytest.UsageError(f"{item.nodeid}: @pytest.mark.serial needs its reason: what the test times")


@pytest.fixture
def emulated(request):
    """The subprocess runner for snippets that need the emulated units."""
    pytest.importorskip("vexlor_emulator")
    if request.node.get_closest_marker("skip_pauses") and not request.node.get_closest_marker("real_time"):
        return functools.partial(_run, skip_pauses=True)
    return _run
