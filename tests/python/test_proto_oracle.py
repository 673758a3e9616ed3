"""Our codec and JSON rendering against the `protobuf` package, on random messages of every type.

The reference is tests/proto/quelt_test.proto compiled at test time. For each message type and seed a
random message is built there; its encoding must decode here to the same JSON (compared as parsed
values, floats as single-precision values) and our re-encoding must be the same bytes, which decode
there to the same message. Merged encodings with unknown fields between them check the decoding rules
(unknown fields skipped, last scalar wins, message fields merged). The f32 text forms themselves are
checked by the C++ table of cases.
"""

import json
import math
import random
import struct

import pytest
from google.protobuf import json_format
from google.protobuf.descriptor import FieldDescriptor as FD

SEEDS = range(30)
MAX_DEPTH = 4
ODD_ENUM_NUMBERS = [-1, -2**31, 9, 99, 2**31 - 1]
SPECIAL_FLOATS = [1.0, 0.1, -2.25, 9.81, 1e-7, 1.5e-7, 1e12, 1e13, 1.4e-45, 1.1754944e-38, 3.4028234663852886e38,
                  16777217.0, 123456789.0, -0.001]
TEXT_ALPHABET = list("abcXYZ019 /") + ['"', "\\", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f", "\x7f", "é", "€", "😀"]


def message_names(pb):
    return sorted(pb.DESCRIPTOR.message_types_by_name)


def random_float(rng):
    if rng.random() < 0.4:
        return rng.choice(SPECIAL_FLOATS)
    while True:
        value = struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0]
        # NaN never equals itself and -0.0 is left out by our encoder but not by the reference.
        if math.isfinite(value) and not (value == 0.0 and math.copysign(1.0, value) < 0):
            return value


def fill(message, rng, depth=0):
    for field in message.DESCRIPTOR.fields:
        if rng.random() < 0.35:
            continue
        name, kind = field.name, field.type
        if kind == FD.TYPE_MESSAGE:
            if depth < MAX_DEPTH:
                sub = getattr(message, name)
                sub.SetInParent()  # present, even when it stays empty
                if rng.random() < 0.8:
                    fill(sub, rng, depth + 1)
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


def normalised(value):
    """JSON values with every number as a single-precision float's bits, so that 0.1 and 0.10000000149 agree."""
    if isinstance(value, dict):
        return {k: normalised(v) for k, v in value.items()}
    if isinstance(value, list):
        return [normalised(v) for v in value]
    if isinstance(value, float) or (isinstance(value, int) and not isinstance(value, bool) and abs(value) < 2**24):
        return ("f32", struct.pack("<f", value))
    return value


def varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def unknown_field(rng, known):
    """One field whose number the message does not have, of any wire type, groups included."""
    number = rng.choice([n for n in (9, 14, 15, 20, 31, 1000, 2**29 - 1) if n not in known])
    wire = rng.choice([0, 1, 2, 3, 5])
    if wire == 0:
        body = varint(rng.getrandbits(64))
    elif wire == 1:
        body = rng.randbytes(8)
    elif wire == 2:
        data = rng.randbytes(rng.randint(0, 20))
        body = varint(len(data)) + data
    elif wire == 3:
        inner = varint(1 << 3) + varint(5) + varint((2 << 3) | 2) + b"\x02ab"
        return varint((number << 3) | 3) + inner + varint((number << 3) | 4)
    else:
        body = rng.randbytes(4)
    return varint((number << 3) | wire) + body


def reference_json(message):
    return json_format.MessageToDict(message)


@pytest.mark.parametrize("seed", SEEDS)
def test_random_messages_of_every_type_round_trip(pb, hooks, seed):
    for name in message_names(pb):
        cls = getattr(pb, name)
        rng = random.Random(f"{name}/{seed}")
        message = fill(cls(), rng)
        data = message.SerializeToString()
        json_text, ours = hooks.proto_reencode(name, data)
        assert normalised(json.loads(json_text)) == normalised(reference_json(message)), (name, seed, json_text)
        assert ours == data, (name, seed)
        assert cls.FromString(ours) == message


@pytest.mark.parametrize("seed", SEEDS)
def test_merged_encodings_with_unknown_fields_decode_as_the_reference_merges_them(pb, hooks, seed):
    for name in ("AppBle", "BleApp", "AppMain", "MainApp", "EegData", "ImuConfig", "WiFiConfig"):
        cls = getattr(pb, name)
        rng = random.Random(f"merge/{name}/{seed}")
        first, second = fill(cls(), rng), fill(cls(), rng)
        known = {f.number for f in cls.DESCRIPTOR.fields}
        data = (unknown_field(rng, known) + first.SerializeToString() + unknown_field(rng, known)
                + second.SerializeToString() + unknown_field(rng, known))
        expected = cls()
        expected.MergeFrom(first)
        expected.MergeFrom(second)
        json_text, ours = hooks.proto_reencode(name, data)
        assert normalised(json.loads(json_text)) == normalised(reference_json(expected)), (name, seed)
        assert cls.FromString(ours) == expected
        assert ours == expected.SerializeToString()


def test_envelopes_from_the_reference_come_out_of_the_parser(pb, hooks):
    import quelt_sdk as q
    from quelt_frames import APP, BLE, MCU, frame

    directions = [("AppBle", APP, BLE, "App2Ble"), ("BleApp", BLE, APP, "Ble2App"),
                  ("AppMain", APP, MCU, "App2Mcu"), ("MainApp", MCU, APP, "Mcu2App")]
    stream, expected = b"", []
    for seed in range(10):
        for name, source, destination, key in directions:
            message = fill(getattr(pb, name)(), random.Random(f"frame/{name}/{seed}"))
            stream += frame(message.SerializeToString(), source, destination)
            expected.append({key: reference_json(message)})
    published = hooks.parser_feed(q.MessageParser("dev", q.MsgType.Quelt), [stream[i:i + 4096] for i in range(0, len(stream), 4096)])
    assert [normalised(json.loads(text)) for _, text in published] == [normalised(e) for e in expected]
