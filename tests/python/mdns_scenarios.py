"""mDNS scenarios, each run by test_mdns.py in a fresh process inside a network namespace of its own
(mdns_netns.py sets it up first). A scenario runs several checks in sequence and reports what it saw;
every wait is bounded.

Usage (only through mdns_netns.run_scenario): mdns_scenarios.py zeroconf|raw
"""

import asyncio
import gc
import logging
import os
import re
import sys
import threading
import time
import weakref

logging.getLogger().setLevel(1)  # every record, sampled per logger at the first record of each target


class Records(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self._lock = threading.Lock()
        self.all = []  # (logger, level, message)

    def emit(self, record):
        with self._lock:
            self.all.append((record.name, record.levelno, record.getMessage()))

    def mark(self) -> int:
        with self._lock:
            return len(self.all)

    def since(self, mark=0, logger="quelt_sdk.utils.mdns"):
        with self._lock:
            return [(lvl, msg) for name, lvl, msg in self.all[mark:] if logger is None or name == logger]

    def messages(self, mark=0, logger="quelt_sdk.utils.mdns"):
        return [msg for _, msg in self.since(mark, logger)]


RECORDS = Records()
logging.getLogger().addHandler(RECORDS)

import quelt_sdk as q  # noqa: E402  (after the root logger is set up)
from mdns_netns import WAIT, report, until  # noqa: E402
from mdns_peers import (MALFORMED_PACKETS, SERVICE_TYPE, RawResponder, headset_info, response,  # noqa: E402
                        service_records, zeroconf_peer)

DEBUG, INFO, WARNING, ERROR = logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR


def full(instance: str) -> str:
    return f"{instance}.{SERVICE_TYPE}"


async def outcome(awaitable, timeout=WAIT):
    """("ok", value), ("error", "Type: text") or ("pending", None) once `timeout` has passed."""
    try:
        return ["ok", list(await asyncio.wait_for(asyncio.shield(awaitable), timeout))]
    except asyncio.TimeoutError:
        return ["pending", None]
    except Exception as error:  # noqa: BLE001 - reported to the test
        return ["error", f"{type(error).__name__}: {error}"]


class Collector:
    """A callback that keeps every result's fields (read on the calling thread)."""

    def __init__(self):
        self.results = []
        self.threads = set()

    def __call__(self, result):
        self.threads.add(threading.current_thread() is threading.main_thread())
        self.results.append({name: getattr(result, name)
                             for name in ("fullname", "hostname", "addr", "port", "sn", "model")})

    def by_name(self):
        return {r["fullname"]: r for r in self.results}


def shape_of(result) -> dict:
    """What an MdnsScanResult object looks like from Python."""
    shape = {"type": type(result).__name__,
             "types": [type(getattr(result, n)).__name__ for n in ("fullname", "hostname", "addr", "port", "sn",
                                                                     "model")],
             "new_object_per_read": result.fullname is not result.fullname and result.port is not result.port}
    try:
        result.port = 1
        shape["writable"] = True
    except AttributeError:
        shape["writable"] = False
    return shape


# ---- zeroconf peers -------------------------------------------------------------------------------

async def zeroconf_scenario():
    out = {}
    zc = zeroconf_peer()
    register = lambda info: asyncio.to_thread(zc.register_service, info)  # noqa: E731
    a1 = headset_info("hs-a1", 8080, "127.0.0.3", {"sn": "A1", "model": "Q32"})
    a2 = headset_info("hs-a2", 8002, "127.0.0.2", {"sn": "A2", "model": "Q32"})
    nosn = headset_info("hs-nosn", 8003, "127.0.0.4", {"model": "Q16"})
    extra = [headset_info(f"hs-x{i}", 8010 + i, f"127.0.0.{10 + i}", {"sn": f"X{i}", "model": "Q32"})
             for i in range(3)]

    # with_sn: a service with another serial is skipped, the one with the serial is taken.
    out["type_error"] = []
    for call in (lambda: q.mdns_start_scan(5), lambda: q.mdns_start_scan(with_sn=5)):
        try:
            call()
        except TypeError as error:
            out["type_error"].append(str(error))
    single_a1 = asyncio.ensure_future(q.mdns_start_scan("A1"))
    await register(a2)
    out["skipped_a2"] = await until(lambda: "SN: A2" in RECORDS.messages())
    out["a1_pending_while_only_a2"] = not single_a1.done()
    await register(a1)
    out["with_sn_a1"] = await outcome(single_a1)
    out["any"] = await outcome(q.mdns_start_scan())

    # Capitals are another serial; a service without "sn" matches any serial.
    caps = asyncio.ensure_future(q.mdns_start_scan("a1"))
    out["capitals_pending"] = (await outcome(caps, 1.5))[0]
    await register(nosn)
    out["capitals_then_no_sn"] = await outcome(caps)

    # The continuous scan: the callback gets MdnsScanResult objects, on a thread other than the caller's.
    collector = Collector()
    shapes = []
    collector_ref = weakref.ref(collector)

    def first_shape(result):
        if not shapes:
            shapes.append(shape_of(result))
        collector(result)

    out["multi_resolves"] = await q.mdns_start_scan_multi(first_shape)
    out["collected_cached"] = await until(lambda: {full("hs-a1"), full("hs-a2"), full("hs-nosn")}
                                          <= set(collector.by_name()))
    out["result_a1"] = collector.by_name().get(full("hs-a1"))
    out["result_nosn"] = collector.by_name().get(full("hs-nosn"))
    out["shape"] = shapes[0] if shapes else None

    # A second start replaces the callback: the first is released at once, later results go to the second only.
    raised = []

    def raising(result):
        raised.append(result.fullname)
        raise ValueError(f"no thanks: {result.fullname}")

    del first_shape, shapes
    gc.collect()
    mark = RECORDS.mark()
    first_results = collector.results
    count_before = len(first_results)
    out["second_start_resolves"] = await q.mdns_start_scan_multi(raising)
    del collector
    gc.collect()
    out["first_released"] = collector_ref() is None
    for info in extra:
        await register(info)
    out["raised_for_extras"] = await until(lambda: {i.name for i in extra} <= set(raised))

    def error_records():
        return len([1 for lvl, m in RECORDS.since(mark, "quelt_sdk.python.quelt.py_mod_quelt")
                    if lvl == ERROR and m.startswith("Error in Python mdns callback: ValueError: no thanks: ")])

    # Counted once calls and records have stopped changing (a call may be between its raise and its record).
    counts = None
    quiet_since = time.monotonic()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        now = (len(raised), error_records())
        if now != counts:
            counts, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since > 1.0:
            break
        await asyncio.sleep(0.05)
    out["raised_calls"], out["error_records"] = counts
    out["starts_logged"] = RECORDS.messages(mark).count("Starting mdns scan")
    out["scans_started"] = RECORDS.messages(mark).count("Starting mdns scan with callback")
    out["first_called_after_replacement"] = len(first_results) - count_before

    # Goodbye: the service without "sn" (which any serial matches) leaves; a new single scan no longer
    # gets it from the browser's cache.
    mark = RECORDS.mark()
    await asyncio.to_thread(zc.unregister_service, nosn)
    out["removed_record"] = await until(lambda: any(
        re.fullmatch(r"At \d+\.\d{3}s: ServiceRemoved", m) for m in RECORDS.messages(mark)))

    # Unrelated work goes on while more single scans wait than the runtime has workers; cancelling three
    # of them (and then the rest) leaves it free.
    waiting = [asyncio.ensure_future(q.mdns_start_scan("nobody")) for _ in range((os.cpu_count() or 2) + 2)]
    await asyncio.sleep(0.5)
    out["waiting_still_pending"] = not any(scan.done() for scan in waiting)
    client = q.PyTcpClient("192.0.2.1", 9)
    out["unrelated_while_waiting"] = await outcome(client.disconnect_tcp(), 10)
    for scan in waiting[:3]:
        scan.cancel()
    out["unrelated_after_cancel"] = await outcome(client.disconnect_tcp(), 10)
    for scan in waiting[3:]:
        scan.cancel()
    cancelled = await asyncio.gather(*waiting, return_exceptions=True)
    out["all_cancelled"] = all(isinstance(c, asyncio.CancelledError) for c in cancelled)
    out["scan_after_cancel"] = await outcome(q.mdns_start_scan("A1"))

    # Stop ends both kinds of scan. The continuous scan's callback is busy when the stop comes: its
    # callable is released afterwards by the scan's thread, which must hold the interpreter lock for it
    # (its __del__ runs Python code).
    release = {}
    busy = threading.Event()
    go_on = threading.Event()

    class Blocking:
        def __call__(self, result):
            busy.set()
            go_on.wait(WAIT)

        def __del__(self):
            release["main_thread"] = threading.current_thread() is threading.main_thread()

    pending = asyncio.ensure_future(q.mdns_start_scan("nobody"))
    await q.mdns_start_scan_multi(Blocking())
    await asyncio.to_thread(zc.register_service, headset_info("hs-late", 8020, "127.0.0.20", {"sn": "L1"}))
    out["callback_busy"] = await until(busy.is_set)
    mark = RECORDS.mark()
    out["stop_resolves"] = await q.mdns_stop_scan()
    out["released_during_call"] = "main_thread" in release
    go_on.set()
    out["released_after_call"] = await until(lambda: "main_thread" in release)
    out["released_on_main_thread"] = release.get("main_thread")
    out["pending_after_stop"] = await outcome(pending)
    # The two scans end on their own tasks: wait for the records of both.
    out["stopped_logged"] = await until(lambda: "mdns scan stopped" in RECORDS.messages(mark)
                                        and RECORDS.messages(mark).count("Receiver disconnected") == 2)
    out["stop_records"] = RECORDS.since(mark)

    # Stop with nothing running still logs its two records.
    mark = RECORDS.mark()
    out["idle_stop"] = await q.mdns_stop_scan()
    out["idle_stop_records"] = RECORDS.since(mark)
    await asyncio.to_thread(zc.close)
    return out


def no_loop_scenario(out):
    """Without a running loop the call raises, but the callback has been stored (and is released by a stop)."""
    class Held:
        def __call__(self, result):
            pass

    held = Held()
    ref = weakref.ref(held)
    try:
        q.mdns_start_scan_multi(held)
        out["no_loop"] = "no error"
    except RuntimeError as error:
        out["no_loop"] = str(error)
    del held
    gc.collect()
    out["stored_without_loop"] = ref() is not None
    async def stop():
        await q.mdns_stop_scan()

    asyncio.run(asyncio.wait_for(stop(), WAIT))
    out["released_by_stop"] = ref() is None


# ---- crafted answers ------------------------------------------------------------------------------

async def raw_scenario():
    out = {}
    responder = RawResponder()
    collector = Collector()
    await q.mdns_start_scan_multi(collector)
    services = {
        "raw-noaddr": service_records("raw-noaddr", "raw-noaddr.local.", 7000, [b"sn=R0"]),
        "raw-bad": service_records("raw-bad", "raw-bad.local.", 7001, [b"sn=\xff\xfeA", b"model=\xc3("],
                                   ipv4=["127.0.0.11"]),
        "raw-noval": service_records("raw-noval", "raw-noval.local.", 7002, [b"sn", b"model=Q32"],
                                     ipv4=["127.0.0.12"]),
        "raw-caps": service_records("raw-caps", "raw-caps.local.", 7003, [b"SN=C7", b"MODEL=Q8"],
                                    ipv4=["127.0.0.13"]),
    }
    for records in services.values():
        responder.announce(response(records))
    responder.announce(response(service_records("raw-v6", "raw-v6.local.", 7004, [b"sn=V6", b"model=Q32"],
                                                ipv6=["fe80::1234"])), v6=True)
    wanted = {full(n) for n in ("raw-bad", "raw-noval", "raw-caps", "raw-v6")}
    out["collected"] = await until(lambda: wanted <= set(collector.by_name()))
    out["results"] = {k: v for k, v in collector.by_name().items() if k in wanted}
    out["no_address_warning"] = await until(
        lambda: (WARNING, f"No address found for service: {full('raw-noaddr')}") in RECORDS.since())
    out["noaddr_delivered"] = full("raw-noaddr") in collector.by_name()
    out["callback_off_main_thread"] = collector.threads == {False}

    out["single_caps"] = await outcome(q.mdns_start_scan("C7"))
    out["single_v6"] = await outcome(q.mdns_start_scan("V6"))
    out["single_empty_serial"] = await outcome(q.mdns_start_scan(""))

    # Malformed packets are dropped: the browser reports them and goes on resolving.
    mark = RECORDS.mark()
    for _ in range(3):
        for packet in MALFORMED_PACKETS:
            responder.send_once(packet)
            responder.send_once(packet, v6=True)
        await asyncio.sleep(0.1)
    responder.announce(response(service_records("raw-after", "raw-after.local.", 7005, [b"sn=M1"],
                                                ipv4=["127.0.0.14"])))
    out["after_malformed"] = await outcome(q.mdns_start_scan("M1"))
    out["after_malformed_collected"] = await until(lambda: full("raw-after") in collector.by_name())
    out["malformed_reported"] = await until(lambda: any(
        lvl == DEBUG and "malformed" in m for lvl, m in RECORDS.since(mark, "quelt_sdk.mdns.browser")), 5.0)

    mark = RECORDS.mark()
    await q.mdns_stop_scan()
    out["stopped"] = await until(lambda: "mdns scan stopped" in RECORDS.messages(mark))
    responder.close()
    return out


def main():
    which = sys.argv[1]
    if which == "zeroconf":
        out = asyncio.run(asyncio.wait_for(zeroconf_scenario(), 240))
        no_loop_scenario(out)
    elif which == "raw":
        out = asyncio.run(asyncio.wait_for(raw_scenario(), 180))
    else:
        raise SystemExit(f"unknown scenario {which}")
    report(out)


if __name__ == "__main__":
    main()
