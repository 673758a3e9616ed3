"""Test helper: random messages of the headset protocol's reference schema (the `pb` of the
headset simulator, compiled from tests/proto/quelt_test.proto at test time).

`fill_random` sets a random part of a message's fields, recursively, with values that both our
codec and the `protobuf` package treat alike: every kind of field, unnamed enumeration numbers,
floats from a table of hard cases and from random bits (never NaN or -0.0, which the reference
keeps and our encoder leaves out), texts with characters that JSON escapes. Used by the oracle
tests and by tests/fuzz/make_corpus.py.
"""

import math
import struct

MAX_DEPTH = 4
ODD_ENUM_NUMBERS = [-1, -2**31, 9, 99, 2**31 - 1]
SPECIAL_FLOATS = [1.0, 0.1, -2.25, 9.81, 1e-7, 1.5e-7, 1e12, 1e13, 1.4e-45, 1.1754944e-38, 3.4028234663852886e38,
                  16777217.0, 123456789.0, -0.001]
TEXT_ALPHABET = list("abcXYZ019 /") + ['"', "\\", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f", "\x7f", "é", "€", "😀"]
PROTO_FILE = "quelt_test.proto"


def message_names(pb):
    """Every message type of the schema."""
    return sorted(pb.pool.FindFileByName(PROTO_FILE).message_types_by_name)


def random_float(rng):
    if rng.random() < 0.4:
        return rng.choice(SPECIAL_FLOATS)
    while True:
        value = struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0]
        if math.isfinite(value) and not (value == 0.0 and math.copysign(1.0, value) < 0):
            return value


def fill_random(message, rng, depth=0):
    """Sets a random part of the fields of `message` (a reference message), recursively; returns it."""
    from google.protobuf.descriptor import FieldDescriptor as FD

    for field in message.DESCRIPTOR.fields:
        if rng.random() < 0.35:
            continue
        name, kind = field.name, field.type
        if kind == FD.TYPE_MESSAGE:
            if depth < MAX_DEPTH:
                sub = getattr(message, name)
                sub.SetInParent()  # present, even when it stays empty
                if rng.random() < 0.8:
                    fill_random(sub, rng, depth + 1)
        elif kind == FD.TYPE_UINT32:
            setattr(message, name, rng.choice([0, 1, 127, 128, 300, 2**31, 2**32 - 1, rng.getrandbits(32)]))
        elif kind == FD.TYPE_BOOL:
            setattr(message, name, rng.random() < 0.5)
        elif kind == FD.TYPE_ENUM:
            named = [v.number for v in field.enum_type.values]
            setattr(message, name, rng.choice(ODD_ENUM_NUMBERS) if rng.random() < 0.15 else rng.choice(named))
        elif kind == FD.TYPE_FLOAT:
            setattr(message, name, random_float(rng))
        elif kind == FD.TYPE_STRING:
            setattr(message, name, "".join(rng.choice(TEXT_ALPHABET) for _ in range(rng.randint(0, 24))))
        elif kind == FD.TYPE_BYTES:
            setattr(message, name, rng.randbytes(rng.choice([0, 1, 2, 3, 4, 5, 6, 40, 108])))
        else:
            raise AssertionError(f"field type {kind} of {name} is not in the schema")
    return message
