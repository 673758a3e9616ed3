"""mDNS discovery side by side: our browser against the `zeroconf` package's own browser.

In one network namespace made for this run (the script runs itself again under tests/tools/in_netns.sh, as root;
the namespace is set up as the tests set it up, tests/python/mdns_netns.py), with a zeroconf peer
registering headset services on the namespace's loopback:

- already registered: time from the start of a scan to its first result (address and port) for a
  service registered before the scan, by `mdns_start_scan(sn)` and by a zeroconf ServiceBrowser plus
  the service's info request: in a new process each round (a program that starts and looks for its
  headset: our daemon and zeroconf's instance start with the scan), and in one long-lived process
  whose browser has been running (both then answer from what they heard before);
- new service: time from the start of a registration to the result, by a running
  `mdns_start_scan_multi` callback and by a running zeroconf ServiceBrowser (both watch the same
  registrations);
- idle CPU: the CPU time a process spends over 10 s that only browses (ours: a continuous scan;
  zeroconf: a ServiceBrowser), each in a process of its own in the same namespace, with no service
  announced.

Run after scripts/setup.sh, as root: .venv/bin/python bench/mdns_discovery.py
Not part of the tests.
"""

import asyncio
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import mdns_netns  # noqa: E402

ROUNDS = 7
IDLE_SECONDS = 10.0
WAIT = 20.0
RESPONDER_RATE_LIMIT = 1.5  # seconds; a responder answers with a record at most once a second
INSIDE = "QUELT_MDNS_BENCH_INSIDE"


def info(instance: str, port: int, address: str, sn: str):
    from mdns_peers import headset_info
    return headset_info(instance, port, address, {"sn": sn, "model": "Q32"})


async def zeroconf_first_result(browser_zc, name: str, start: float = None) -> float:
    """Seconds from `start` (by default: creating a ServiceBrowser) to having the address and port of `name`."""
    from zeroconf import ServiceStateChange
    from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo
    from mdns_peers import SERVICE_TYPE
    loop = asyncio.get_running_loop()
    found = loop.create_future()

    async def resolve(service_name):
        service = AsyncServiceInfo(SERVICE_TYPE, service_name)
        if await service.async_request(browser_zc.zeroconf, 3000) and service.parsed_addresses():
            if not found.done():
                found.set_result(time.perf_counter())

    def on_change(zeroconf, service_type, name, state_change):  # noqa: ARG001 - zeroconf's signature
        if name == target and state_change is ServiceStateChange.Added:
            loop.create_task(resolve(name))

    target = name
    start = time.perf_counter() if start is None else start
    browser = AsyncServiceBrowser(browser_zc.zeroconf, SERVICE_TYPE, handlers=[on_change])
    try:
        return await asyncio.wait_for(found, WAIT) - start
    finally:
        await browser.async_cancel()


async def already_registered(q, publisher, browser_zc):
    ours, theirs = [], []
    for round_ in range(ROUNDS):
        service = info(f"bench-r{round_}", 9000 + round_, "127.0.0.5", f"R{round_}")
        await asyncio.to_thread(publisher.register_service, service)
        await asyncio.sleep(RESPONDER_RATE_LIMIT)
        start = time.perf_counter()
        await asyncio.wait_for(q.mdns_start_scan(f"R{round_}"), WAIT)
        ours.append(time.perf_counter() - start)
        theirs.append(await zeroconf_first_result(browser_zc, service.name))
    return ours, theirs


async def new_service(q, publisher, browser_zc):
    from zeroconf import ServiceStateChange
    from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo
    from mdns_peers import SERVICE_TYPE
    loop = asyncio.get_running_loop()
    ours_seen, theirs_seen = {}, {}

    def ours_callback(result):  # on a thread of our runtime's blocking pool
        ours_seen.setdefault(result.fullname, time.perf_counter())

    async def resolve(name):
        service = AsyncServiceInfo(SERVICE_TYPE, name)
        if await service.async_request(browser_zc.zeroconf, 3000) and service.parsed_addresses():
            theirs_seen.setdefault(name, time.perf_counter())

    def on_change(zeroconf, service_type, name, state_change):  # noqa: ARG001
        if state_change is ServiceStateChange.Added:
            loop.create_task(resolve(name))

    await q.mdns_start_scan_multi(ours_callback)
    browser = AsyncServiceBrowser(browser_zc.zeroconf, SERVICE_TYPE, handlers=[on_change])
    await asyncio.sleep(1.0)
    ours, theirs = [], []
    for round_ in range(ROUNDS):
        service = info(f"bench-n{round_}", 9100 + round_, "127.0.0.6", f"N{round_}")
        start = time.perf_counter()
        await asyncio.to_thread(publisher.register_service, service)
        deadline = time.monotonic() + WAIT
        while (service.name not in ours_seen or service.name not in theirs_seen) and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        ours.append(ours_seen.get(service.name, float("nan")) - start)
        theirs.append(theirs_seen.get(service.name, float("nan")) - start)
    await browser.async_cancel()
    await q.mdns_stop_scan()
    return ours, theirs


def child(*args: str, timeout: float) -> str:
    """Runs this file again in a process of its own (in the same namespace); its last line."""
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, **{INSIDE: "1"}))
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return out.stdout.split()[-1]


async def cold_first_result(which: str, sn: str, name: str) -> None:
    """In a new process: seconds from the start of browsing to the result, the browser included."""
    if which == "ours":
        import quelt_sdk as q
        start = time.perf_counter()
        await asyncio.wait_for(q.mdns_start_scan(sn), WAIT)
        print(f"{time.perf_counter() - start:.6f}")
    else:
        from zeroconf import IPVersion
        from zeroconf.asyncio import AsyncZeroconf
        start = time.perf_counter()
        zc = AsyncZeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
        print(f"{await zeroconf_first_result(zc, name, start):.6f}")
        await zc.async_close()


async def already_registered_cold(publisher):
    ours, theirs = [], []
    for round_ in range(ROUNDS):
        service = info(f"bench-c{round_}", 9200 + round_, "127.0.0.7", f"C{round_}")
        await asyncio.to_thread(publisher.register_service, service)
        order = [("ours", ours), ("zeroconf", theirs)]
        for which, into in order if round_ % 2 == 0 else order[::-1]:  # neither side always goes first
            # A responder multicasts a record at most once a second: each scan comes well after the last
            # announcement or answer, as a program started later would.
            await asyncio.sleep(RESPONDER_RATE_LIMIT)
            line = await asyncio.to_thread(child, "--cold", which, f"C{round_}", service.name, timeout=WAIT + 30)
            into.append(float(line))
    return ours, theirs


def idle_cpu(which: str) -> float:
    """CPU seconds of a process of its own that browses for IDLE_SECONDS (after a one-second start)."""
    return float(child("--idle", which, timeout=IDLE_SECONDS + 60))


async def idle_process(which: str) -> None:
    if which == "ours":
        import quelt_sdk as q
        await q.mdns_start_scan_multi(lambda result: None)
    else:
        from zeroconf import IPVersion
        from zeroconf.asyncio import AsyncServiceBrowser, AsyncZeroconf
        from mdns_peers import SERVICE_TYPE
        zc = AsyncZeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
        AsyncServiceBrowser(zc.zeroconf, SERVICE_TYPE, handlers=[lambda **_: None])
    await asyncio.sleep(1.0)
    before = time.process_time()
    await asyncio.sleep(IDLE_SECONDS)
    print(f"{time.process_time() - before:.6f}")


def ms(values) -> str:
    return f"{statistics.median(values) * 1e3:9.1f} ms (first {values[0] * 1e3:7.1f}, max {max(values) * 1e3:7.1f})"


async def bench() -> None:
    import quelt_sdk as q
    from zeroconf.asyncio import AsyncZeroconf
    from zeroconf import IPVersion
    from mdns_peers import zeroconf_peer
    publisher = zeroconf_peer()
    cold = await already_registered_cold(publisher)
    # Both browsers are up before the services of the warm rounds are registered (a stop starts our daemon).
    browser_zc = AsyncZeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    await q.mdns_stop_scan()
    registered = await already_registered(q, publisher, browser_zc)
    fresh = await new_service(q, publisher, browser_zc)
    await browser_zc.async_close()
    publisher.close()
    ours_idle, theirs_idle = idle_cpu("ours"), idle_cpu("zeroconf")

    print(f"mDNS discovery, {ROUNDS} rounds each, median (first round, slowest)")
    print(f"{'':34}{'quelt_sdk':>40}{'zeroconf':>40}")
    print(f"{'registered service, new process':34}{ms(cold[0]):>40}{ms(cold[1]):>40}")
    print(f"{'registered service, warm browser':34}{ms(registered[0]):>40}{ms(registered[1]):>40}")
    print(f"{'registration -> result':34}{ms(fresh[0]):>40}{ms(fresh[1]):>40}")
    print(f"{f'idle browsing CPU over {IDLE_SECONDS:.0f} s':34}{ours_idle * 1e3:>37.2f} ms{theirs_idle * 1e3:>37.2f} ms")


def main() -> None:
    if "--idle" in sys.argv:
        asyncio.run(idle_process(sys.argv[sys.argv.index("--idle") + 1]))
        return
    if "--cold" in sys.argv:
        which, sn, name = sys.argv[sys.argv.index("--cold") + 1:][:3]
        asyncio.run(cold_first_result(which, sn, name))
        return
    if os.environ.get(INSIDE) != "1":
        if os.geteuid() != 0:
            raise SystemExit("bench/mdns_discovery.py makes a network namespace: run it as root")
        env = dict(os.environ, **{INSIDE: "1", mdns_netns.STARTER_NAMESPACE: str(os.stat("/proc/self/ns/net").st_ino)})
        raise SystemExit(subprocess.run([str(mdns_netns.IN_NETNS), sys.executable, __file__], env=env).returncode)
    mdns_netns.enter()
    asyncio.run(bench())


if __name__ == "__main__":
    main()
