"""Round trip of an empty awaitable: Python call -> body on the runtime -> result on the loop.

Compared with `loop.run_in_executor` doing the same empty work. Run after the test
build (scripts/setup.sh): .venv/bin/python bench/awaitable_roundtrip.py
"""

import asyncio
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "build" / "py" / "hooks"))
import _quelt_test_hooks as hooks  # noqa: E402

ROUNDS = 5
CALLS = 5000


async def measure(make_awaitable) -> float:
    start = time.perf_counter()
    for _ in range(CALLS):
        await make_awaitable()
    return (time.perf_counter() - start) / CALLS * 1e6


async def main() -> None:
    loop = asyncio.get_running_loop()
    ours, executor = [], []
    await measure(lambda: hooks.await_body("unit"))  # warm-up: builds the runtime
    await measure(lambda: loop.run_in_executor(None, lambda: None))
    for _ in range(ROUNDS):
        ours.append(await measure(lambda: hooks.await_body("unit")))
        executor.append(await measure(lambda: loop.run_in_executor(None, lambda: None)))
    a, b = statistics.median(ours), statistics.median(executor)
    print(f"awaitable bridge     {a:8.1f} us per round trip (median of {ROUNDS} x {CALLS})")
    print(f"loop.run_in_executor {b:8.1f} us per round trip")
    print(f"ratio executor/ours  {b / a:8.2f} (target >= 1.3)")


asyncio.run(main())
