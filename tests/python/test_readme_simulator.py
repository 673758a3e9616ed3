"""The README's command that starts the simulated headset works as written.

A new user starts the simulator with that line to try the examples; it is run
here from the repository root, on a free port and for one second, and must
report the address it listens on.
"""

import pathlib
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def readme_simulator_command() -> list[str]:
    lines = [line.strip() for line in README.read_text(encoding="utf-8").splitlines()]
    found = [line for line in lines if re.match(r"\S*python3? -m tools\.headset_simulator\b", line)]
    assert found, "the README shows no command that starts the simulated headset"
    return shlex.split(found[0])


def test_the_readme_command_starts_the_simulator_from_the_repository_root():
    argv = readme_simulator_command()
    assert "--port" in argv
    port_at = argv.index("--port") + 1
    documented_port = argv[port_at]
    argv[port_at] = "0"  # a free port: the documented one may be taken here
    argv[0] = sys.executable
    result = subprocess.run(argv + ["--duration", "1"], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert re.match(r"listening on 127\.0\.0\.1 \d+$", result.stdout.splitlines()[0])
    readme = README.read_text(encoding="utf-8")
    assert f"listening on 127.0.0.1 {documented_port}" in readme
