"""Our codec and JSON rendering against the `protobuf` package, on random messages of every type.

The reference is tests/proto/quelt_test.proto compiled by protoc at test time (the headset simulator's
schema). For each message type and seed a
random message is built there; its encoding must decode here to the same JSON (compared as parsed
values, floats as single-precision values) and our re-encoding must be the same bytes, which decode
there to the same message. Merged encodings with unknown fields between them check the decoding rules
(unknown fields skipped, last scalar wins, message fields merged). The f32 text forms themselves are
checked by the C++ table of cases.
"""

import json
import random
import struct

import pytest
from google.protobuf import json_format

from proto_random import fill_random as fill, message_names

SEEDS = range(30)


def normalised(value):
    """JSON values with every float as a single-precision float's bits, so that 0.1 and 0.10000000149 agree,
    and every other scalar tagged with its JSON type, so that an integer field rendered as 1.0 (or true) does
    not pass for 1."""
    if isinstance(value, dict):
        return {k: normalised(v) for k, v in value.items()}
    if isinstance(value, list):
        return [normalised(v) for v in value]
    if isinstance(value, float):
        return ("f32", struct.pack("<f", value))
    return (type(value).__name__, value)


@pytest.mark.parametrize("ours, reference, same", [
    ('{"msgId": 1}', {"msgId": 1}, True),
    ('{"x": 0.1}', {"x": 0.10000000149011612}, True),
    ('{"msgId": 1.0}', {"msgId": 1}, False),
    ('{"msgId": true}', {"msgId": 1}, False),
    ('{"sn": "1"}', {"sn": 1}, False),
])
def test_the_comparison_keeps_json_types_apart(ours, reference, same):
    assert (normalised(json.loads(ours)) == normalised(reference)) is same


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
    from tools.headset_simulator.codec import APP, BLE, MCU, build_frame

    directions = [("AppBle", APP, BLE, "App2Ble"), ("BleApp", BLE, APP, "Ble2App"),
                  ("AppMain", APP, MCU, "App2Mcu"), ("MainApp", MCU, APP, "Mcu2App")]
    stream, expected = b"", []
    for seed in range(10):
        for name, source, destination, key in directions:
            message = fill(getattr(pb, name)(), random.Random(f"frame/{name}/{seed}"))
            stream += build_frame(message.SerializeToString(), source, destination)
            expected.append({key: reference_json(message)})
    published = hooks.parser_feed(q.MessageParser("dev", q.MsgType.Quelt), [stream[i:i + 4096] for i in range(0, len(stream), 4096)])
    assert [normalised(json.loads(text)) for _, text in published] == [normalised(e) for e in expected]
