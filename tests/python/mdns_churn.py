"""A hostile host, run by test_mdns.py in a fresh process inside a network namespace of its own
(mdns_netns.py). The host of one headset service is given 2,000 A records, then every packet brings a
new A record, a goodbye for an old one and another TXT record. The scenario measures how much the
process's resident memory grows meanwhile, first with a continuous scan whose callback is blocked, then
with a trivial callback and logging at INFO (to a sink that keeps nothing), and what the callback sees
once the churn has ended.

Usage (only through mdns_netns.run_scenario): mdns_churn.py
"""

import asyncio
import logging
import os
import struct
import threading
import time

logging.basicConfig(level=logging.INFO, stream=open(os.devnull, "w"))  # noqa: SIM115 - for the whole run

import quelt_sdk as q  # noqa: E402  (after logging is set up)
from mdns_netns import WAIT, report, until  # noqa: E402
from mdns_peers import (SERVICE_TYPE, TYPE_A, TYPE_PTR, TYPE_SRV, TYPE_TXT, RawResponder, name_bytes,  # noqa: E402
                        record, response, txt_rdata)

CHURN_SECONDS = 5.0
HOST = "churn.local."
FULLNAME = f"churn.{SERVICE_TYPE}"
PORT = 7100
HOST_ADDRESSES = 2000
PER_PACKET = 250  # A records per packet of the first announcement: under 9000 bytes


def address(k: int) -> bytes:
    return struct.pack("!I", 0x0A000001 + k)  # 10.0.0.1 onwards


def a_record(k: int, ttl: int = 120) -> bytes:
    return record(HOST, TYPE_A, address(k), ttl)


def txt(*entries: bytes) -> bytes:
    return record(FULLNAME, TYPE_TXT, txt_rdata(entries))


def resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


async def outcome(awaitable):
    """("ok", value), or ("pending", None) once WAIT has passed."""
    try:
        return ["ok", list(await asyncio.wait_for(awaitable, WAIT))]
    except asyncio.TimeoutError:
        return ["pending", None]


class Host:
    """The hostile responder: addresses k in [first, next) are announced and not yet said goodbye to."""

    def __init__(self, responder: RawResponder):
        self.responder = responder
        self.first = 0
        self.next = 0

    def announce_service(self):
        self.responder.send_once(response([
            record(SERVICE_TYPE, TYPE_PTR, name_bytes(FULLNAME), flush=False),
            record(FULLNAME, TYPE_SRV, struct.pack("!HHH", 0, 0, PORT) + name_bytes(HOST)),
            txt(b"sn=C1", b"model=Q32"),
        ]))
        for start in range(0, HOST_ADDRESSES, PER_PACKET):
            self.responder.send_once(response([a_record(k) for k in range(start, start + PER_PACKET)]))
        self.next = HOST_ADDRESSES

    def churn(self, seconds: float) -> int:
        """Returns the highest resident size seen while churning."""
        peak = resident_bytes()
        end = time.monotonic() + seconds
        sampled = time.monotonic()
        while time.monotonic() < end:
            for _ in range(20):
                self.responder.send_once(response([a_record(self.next), a_record(self.first, ttl=0),
                                                   txt(b"sn=C1", b"model=m%d" % self.next)]))
                self.next += 1
                self.first += 1
            time.sleep(0.001)
            if time.monotonic() - sampled > 0.25:
                peak, sampled = max(peak, resident_bytes()), time.monotonic()
        return max(peak, resident_bytes())

    def settle_on(self, final: int, serial: bytes):
        """Goodbye to every address but `final` (announced last), then, once the goodbyes have taken
        effect, a TXT record with `serial`."""
        time.sleep(0.5)  # the browser's socket drains what it could not keep up with (the kernel drops the rest)
        for start in range(self.first, self.next, PER_PACKET):
            stop = min(start + PER_PACKET, self.next)
            self.responder.send_once(response([a_record(k, ttl=0) for k in range(start, stop)]))
        self.first = self.next
        self.responder.send_once(response([record(HOST, TYPE_A, struct.pack("!I", final))]))
        time.sleep(1.5)  # a goodbye takes effect a second after it was heard
        self.responder.send_once(response([txt(b"sn=" + serial, b"model=final")]))


async def scenario():
    out = {}
    responder = RawResponder()
    host = Host(responder)

    # A callback blocked while the host churns: at most the latest resolution waits for it.
    calls = []
    entered = threading.Event()
    gate = threading.Event()

    def blocked(result):
        calls.append([result.addr, result.sn, result.model])
        entered.set()
        gate.wait(60)

    await q.mdns_start_scan_multi(blocked)
    # Announced again until heard: the browser's sockets are opened by the scan's task.
    deadline = time.monotonic() + WAIT
    while not entered.is_set() and time.monotonic() < deadline:
        host.announce_service()
        await until(entered.is_set, 0.3)
    out["blocked_entered"] = entered.is_set()
    before = resident_bytes()
    peak = await asyncio.to_thread(host.churn, CHURN_SECONDS)
    out["blocked_growth_mb"] = (peak - before) / 1e6
    out["churned_packets"] = host.next - HOST_ADDRESSES
    await asyncio.to_thread(host.settle_on, 0x0AFFFF01, b"FINAL1")
    out["single_scan_sees_final"] = await outcome(q.mdns_start_scan("FINAL1"))
    calls_before_release = len(calls)
    gate.set()
    out["released_called"] = await until(lambda: len(calls) > calls_before_release)
    await asyncio.sleep(0.5)
    out["after_release"] = calls[calls_before_release:calls_before_release + 3]
    out["after_release_count"] = len(calls) - calls_before_release

    # A trivial callback, every record at INFO forwarded to Python's logging.
    seen = []
    await q.mdns_start_scan_multi(lambda result: seen.__setitem__(slice(None), [[result.addr, result.sn]]))
    before = resident_bytes()
    peak = await asyncio.to_thread(host.churn, CHURN_SECONDS)
    out["logging_growth_mb"] = (peak - before) / 1e6
    await asyncio.to_thread(host.settle_on, 0x0AFFFF02, b"FINAL2")
    out["trivial_sees_final"] = await until(lambda: seen == [["10.255.255.2", "FINAL2"]])

    await q.mdns_stop_scan()
    responder.close()
    return out


if __name__ == "__main__":
    report(asyncio.run(asyncio.wait_for(scenario(), 120)))
