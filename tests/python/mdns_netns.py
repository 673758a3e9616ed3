"""Runs mDNS scenarios in a fresh Python process inside a network namespace of its own.

Multicast and port 5353 never touch the host's network: `run_scenario` runs this file as the program
under tests/tools/in_netns.sh, which makes a new namespace and sets it up (loopback up with multicast and a
route for 224.0.0.0/4, a veth pair q0/q1 with both ends inside, used only once their link-local IPv6
addresses are past duplicate-address detection); inside, `enter()` checks that the process really is in a
new namespace, then the scenario runs. Making a namespace needs root: without it the tests skip; as root (CI) a namespace that
cannot be made fails the test.
"""

import asyncio
import json
import os
import runpy
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# Makes the namespace and sets it up (shared with the C++ tests that need one).
IN_NETNS = HERE.parent / "tools" / "in_netns.sh"
RESULT_MARK = "MDNS-RESULT "
STARTER_NAMESPACE = "QUELT_MDNS_STARTER_NETNS"  # the network namespace of the process that ran unshare
WAIT = 20.0  # seconds a scenario waits for one thing; generous for a loaded 2-core machine


def _namespace_id() -> int:
    return os.stat("/proc/self/ns/net").st_ino


def enter():
    """Inside the child: refuse to go on in the host's namespace (the wrapper has set this one up)."""
    starter = os.environ.get(STARTER_NAMESPACE)
    if starter is None or int(starter) == _namespace_id():
        raise SystemExit("mdns scenario: not in a network namespace of its own; refusing to open port 5353")


async def until(predicate, timeout=WAIT) -> bool:
    """Inside the child: whether `predicate()` became true within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


def report(result: dict):
    """The scenario's observations, for the test to check."""
    print(RESULT_MARK + json.dumps(result), flush=True)


def run_scenario(script: str, *args: str, timeout: float = 120.0) -> dict:
    """Runs `script` (a file beside this one) in a new namespace; returns what it reported."""
    import pytest
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH", "")]))
    env[STARTER_NAMESPACE] = str(_namespace_id())
    done = subprocess.run([str(IN_NETNS), sys.executable, str(Path(__file__)), str(HERE / script), *args],
                          capture_output=True, text=True, timeout=timeout, env=env)
    results = [line[len(RESULT_MARK):] for line in done.stdout.splitlines() if line.startswith(RESULT_MARK)]
    assert done.returncode == 0 and results, (
        f"scenario {script} {args} failed (exit {done.returncode})\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}")
    return json.loads(results[-1])


if __name__ == "__main__":
    enter()
    sys.argv = sys.argv[1:]
    runpy.run_path(sys.argv[0], run_name="__main__")
