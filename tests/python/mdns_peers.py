"""Peers for the mDNS tests, used only inside a network namespace that the test made (mdns_netns.py).

- `zeroconf_peer()`: the `zeroconf` package registering headset services (TXT "sn", "model") on the
  namespace's loopback, and unregistering them (goodbye packets).
- `RawResponder`: a UDP socket on port 5353 that announces answers built here byte by byte, for what a
  well-behaved responder never sends: a service without address, TXT values that are not UTF-8 or have
  no value, keys in capitals, a link-local IPv6 address, and malformed packets.
"""

import socket
import struct
import threading
import time

SERVICE_TYPE = "_halvern-eeg._tcp.local."
MDNS_PORT = 5353
MDNS_V4 = "224.0.0.251"
MDNS_V6 = "ff02::fb"

TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV = 1, 12, 16, 28, 33
CLASS_IN, CACHE_FLUSH = 1, 0x8000


# ---- DNS bytes ----------------------------------------------------------------------------------

def name_bytes(name: str) -> bytes:
    """A domain name as uncompressed labels."""
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def record(name: str, rtype: int, rdata: bytes, ttl: int = 120, flush: bool = True) -> bytes:
    rclass = CLASS_IN | (CACHE_FLUSH if flush else 0)
    return name_bytes(name) + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def txt_rdata(entries) -> bytes:
    """Each entry is raw bytes ("key=value", "key" for no value); none at all is the one empty string."""
    entries = list(entries) or [b""]
    return b"".join(bytes([len(e)]) + e for e in entries)


def response(records) -> bytes:
    """An authoritative answer (QR and AA set) with `records` in its answer section."""
    records = list(records)
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def service_records(instance: str, host: str, port: int, txt, ipv4=(), ipv6=(), ttl: int = 120):
    """PTR, SRV, TXT and the host's A/AAAA records of one instance of the headset service."""
    fullname = f"{instance}.{SERVICE_TYPE}"
    out = [
        record(SERVICE_TYPE, TYPE_PTR, name_bytes(fullname), ttl, flush=False),
        record(fullname, TYPE_SRV, struct.pack("!HHH", 0, 0, port) + name_bytes(host), ttl),
        record(fullname, TYPE_TXT, txt_rdata(txt), ttl),
    ]
    out += [record(host, TYPE_A, socket.inet_pton(socket.AF_INET, a), ttl) for a in ipv4]
    out += [record(host, TYPE_AAAA, socket.inet_pton(socket.AF_INET6, a), ttl) for a in ipv6]
    return out


MALFORMED_PACKETS = [
    b"\x00\x00\x84",                                               # shorter than a header
    struct.pack("!HHHHHH", 0, 0x8400, 0, 3, 0, 0) + b"\x05abc",    # counts promise records that are not there
    struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\xc0\x0c" + struct.pack("!HHIH", TYPE_PTR, 1, 120, 2)
    + b"\xc0\x0c",                                                 # a name that points at itself
    struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0) + name_bytes(SERVICE_TYPE)
    + struct.pack("!HHIH", TYPE_PTR, 1, 120, 400) + b"\x00",       # RDLENGTH past the end
    struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\x7f" + b"x" * 127 + b"\x00"
    + struct.pack("!HHIH", TYPE_A, 1, 120, 4) + b"\x7f\x00\x00\x01",  # a label longer than 63 bytes
]


# ---- senders ------------------------------------------------------------------------------------

def _reusable(family) -> socket.socket:
    sock = socket.socket(family, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    return sock


class RawResponder:
    """Announces its packets every `interval` seconds until closed (or for `lifetime` seconds at most).

    IPv4 packets go to 224.0.0.251 on the loopback; IPv6 packets go to ff02::fb out of `v6_interface`
    without multicast loop, so they reach the browser only through the other end of the veth pair.
    Both are sent from port 5353, as mDNS responses must be.
    """

    def __init__(self, v6_interface: str = "q1", interval: float = 0.3, lifetime: float = 60.0):
        self._v4 = _reusable(socket.AF_INET)
        self._v4.bind(("0.0.0.0", MDNS_PORT))
        self._v4.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self._v4.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self._v6_index = socket.if_nametoindex(v6_interface)
        self._v6 = _reusable(socket.AF_INET6)
        self._v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self._v6.bind(("::", MDNS_PORT))
        self._v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, self._v6_index)
        self._v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
        self._lock = threading.Lock()
        self._packets = []  # (family, bytes)
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def announce(self, packet: bytes, v6: bool = False):
        """Adds a packet to the ones sent each round (and sends it at once)."""
        with self._lock:
            self._packets.append((v6, packet))
        self._send(v6, packet)

    def withdraw_all(self):
        with self._lock:
            self._packets.clear()

    def send_once(self, packet: bytes, v6: bool = False):
        self._send(v6, packet)

    def _send(self, v6: bool, packet: bytes):
        if v6:
            self._v6.sendto(packet, (MDNS_V6, MDNS_PORT, 0, self._v6_index))
        else:
            self._v4.sendto(packet, (MDNS_V4, MDNS_PORT))

    def _run(self):
        while not self._stop.wait(0.3) and time.monotonic() < self._deadline:
            with self._lock:
                packets = list(self._packets)
            for v6, packet in packets:
                try:
                    self._send(v6, packet)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._v4.close()
        self._v6.close()


def zeroconf_peer():
    """A zeroconf instance announcing on the namespace's loopback only (IPv4)."""
    from zeroconf import IPVersion, Zeroconf
    return Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)


def headset_info(instance: str, port: int, address: str, properties: dict):
    from zeroconf import ServiceInfo
    return ServiceInfo(SERVICE_TYPE, f"{instance}.{SERVICE_TYPE}", port=port,
                       addresses=[socket.inet_aton(address)], properties=properties,
                       server=f"{instance}.local.")
