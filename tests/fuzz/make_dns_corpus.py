#!/usr/bin/env python3
"""Writes the seed corpus of dns_message_fuzz into OUT_DIR: multicast DNS packets as a service
browser sees them (a query with known answers, a full service answer with compressed names, a
goodbye, records of types the codec skips), built here with struct alone.

Usage: make_dns_corpus.py OUT_DIR
"""

import pathlib
import struct
import sys


def name(*labels: bytes) -> bytes:
    return b"".join(bytes([len(label)]) + label for label in labels) + b"\0"


def pointer(offset: int) -> bytes:
    return struct.pack(">H", 0xC000 | offset)


def record(owner: bytes, rtype: int, rdata: bytes, ttl: int = 120, rclass: int = 1) -> bytes:
    return owner + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def header(qd: int, an: int, ns: int = 0, ar: int = 0, flags: int = 0x8400) -> bytes:
    return struct.pack(">HHHHHH", 0, flags, qd, an, ns, ar)


SERVICE = (b"_halvern-eeg", b"_tcp", b"local")


def service_answer(ttl: int) -> bytes:
    body = bytearray(header(0, 1, 0, 4))
    type_at = len(body)
    # The PTR's owner is the type; its data is the instance, compressed against the type.
    owner = name(*SERVICE)
    instance = b"\x09Headset 1" + pointer(type_at)
    body += record(owner, 12, instance, ttl)
    instance_at = type_at + len(owner) + 10
    # The SRV's target is compressed against "local" of the type.
    host = b"\x09headset-1" + pointer(type_at + 1 + len(SERVICE[0]) + 1 + len(SERVICE[1]))
    body += record(pointer(instance_at), 33, struct.pack(">HHH", 0, 0, 7000) + host, ttl, 0x8001)
    host_at = instance_at + len(instance) + 2 + 10 + 6
    body += record(pointer(instance_at), 16, b"\x05sn=A1\x0amodel=Q-32\x03raw", ttl * 37, 0x8001)
    body += record(pointer(host_at), 1, bytes([192, 168, 7, 20]), ttl, 0x8001)
    body += record(pointer(host_at), 28, bytes.fromhex("fe800000000000000000000000000001"), ttl, 0x8001)
    return bytes(body)


def main(out_dir: pathlib.Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    query = header(1, 2, flags=0) + name(*SERVICE) + struct.pack(">HH", 12, 1)
    query += record(pointer(12), 12, b"\x01a" + pointer(12), 4500)
    query += record(pointer(12), 12, b"\x01b" + pointer(12), 3000)
    seeds = {
        "query_known_answers": query,
        "service_answer": service_answer(120),
        "goodbye": service_answer(0),
        "skipped_types": header(0, 2) + record(name(b"x", b"local"), 47, b"\0\x01\x02")
        + record(pointer(12), 99, b"\x03v=1"),
    }
    for label, data in seeds.items():
        (out_dir / label).write_bytes(data)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
