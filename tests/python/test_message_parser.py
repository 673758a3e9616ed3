"""The MessageParser class: construction, argument errors and frames fed from Python in chunks."""

import json
import random

import pytest
from google.protobuf import json_format

import quelt_sdk as q
from tools.headset_simulator import frame_helper as fh, streams
from tools.headset_simulator.codec import APP, MCU, build_frame


def test_class_shape():
    names = list(q._quelt_sdk.__all__)
    assert names[names.index("QueltClient") + 1] == "MessageParser"
    assert q.MessageParser.__module__ == "quelt_sdk._quelt_sdk"
    assert q.MessageParser.__text_signature__ == "(device_id, msg_type)"
    assert q.MessageParser.receive_data.__text_signature__ == "($self, data)"
    assert [n for n in dir(q.MessageParser) if not n.startswith("__")] == ["receive_data"]
    parser = q.MessageParser(msg_type=q.MsgType.Quelt, device_id="dev")
    assert parser.receive_data(b"\x00") is None


@pytest.mark.parametrize("call, error, text", [
    (lambda: q.MessageParser(1, q.MsgType.Quelt), TypeError,
     "argument 'device_id': 'int' object is not an instance of 'str'"),
    (lambda: q.MessageParser("d", 11), TypeError, "argument 'msg_type': 'int' object is not an instance of 'MsgType'"),
    (lambda: q.MessageParser("d", None), TypeError, "argument 'msg_type': 'None' is not an instance of 'MsgType'"),
    (lambda: q.MessageParser("d", q.EegSampleRate.SR_250Hz), TypeError,
     "argument 'msg_type': 'EegSampleRate' object is not an instance of 'MsgType'"),
    (lambda: q.MessageParser("d"), TypeError,
     "MessageParser.__new__() missing 1 required positional argument: 'msg_type'"),
    (lambda: q.MessageParser("d", q.MsgType.Quelt, 3), TypeError,
     "MessageParser.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: q.MessageParser("d", q.MsgType.Quelt).receive_data("HLVN"), TypeError,
     "argument 'data': Can't extract `str` to `Vec`"),
    (lambda: q.MessageParser("d", q.MsgType.Quelt).receive_data(5), TypeError,
     "argument 'data': 'int' object is not an instance of 'Sequence'"),
    (lambda: q.MessageParser("d", q.MsgType.Quelt).receive_data([1, 256]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: q.MessageParser("d", q.MsgType.Quelt).receive_data([1, -1]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: q.MessageParser("d", q.MsgType.Quelt).receive_data(), TypeError,
     "MessageParser.receive_data() missing 1 required positional argument: 'data'"),
    (lambda: q.MessageParser("d", q.MsgType.Quelt).receive_data(data=b"", x=1), TypeError,
     "MessageParser.receive_data() got an unexpected keyword argument 'x'"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error and str(caught.value) == text


def chunked(data: bytes, rng: random.Random, largest: int, kind):
    chunks, at = [], 0
    while at < len(data):
        n = rng.randint(1, largest)
        chunks.append(kind(data[at:at + n]))
        at += n
    return chunks


def test_frames_fed_in_chunks_of_any_kind_are_published_in_order(pb, hooks):
    rng = random.Random(5)
    messages = [streams.eeg_data_message(list(range(100 * i, 100 * i + 10)), [rng.randbytes(108) for _ in range(10)],
                                         [0] * 10, freq_code=4, gain_code=7, msg_id=i) for i in range(1, 6)]
    ble = pb.BleApp(msg_id=6, wifi_status=9)  # a status without a name shows as its number
    stream = b"".join(fh.encode_envelope(m) for m in messages) + b"noise" + fh.encode_envelope(ble)
    expected = [{"Mcu2App": json_format.MessageToDict(m)} for m in messages] + [{"Ble2App": {"msgId": 6, "wifiStatus": 9}}]
    for kind in (bytes, bytearray, list, tuple, memoryview):
        for largest in (1, 7, 4096):
            parser = q.MessageParser("headset-7", q.MsgType.Quelt)
            published = hooks.parser_feed(parser, chunked(stream, rng, largest, kind))
            assert [device for device, _ in published] == ["headset-7"] * 6
            assert [json.loads(text) for _, text in published] == expected, (kind, largest)


def test_copy_continues_the_frame_in_progress_and_leaves_the_instance_alone(pb, hooks):
    data = fh.hw_info_frame(9, msg_id=41)
    published, held, error = hooks.parser_copy(data[:14], data[14:], 5)
    assert [json.loads(text) for text in published] == [{"Mcu2App": {"msgId": 41, "hwInfo": {"batLevel": 9}}}]
    assert held == 14
    assert error == "'int' object is not an instance of 'MessageParser'"
    assert hooks.parser_copy(data, b"\x00", None)[1:] == (0, "'None' is not an instance of 'MessageParser'")


def test_parser_of_another_family_publishes_nothing(pb, hooks):
    data = fh.main_app_frame(1)
    for family in (q.MsgType.Ulk, q.MsgType.Korvani, q.MsgType(14), q.MsgType.Bexor):
        assert hooks.parser_feed(q.MessageParser("d", family), [data, data[:7], data[7:]]) == []


def test_rejections_reach_python_logging(fresh):
    good = build_frame(b"\x08\x01", MCU, APP)
    bad = good[:-1] + bytes([good[-1] ^ 1])
    out = fresh(f"""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append((record.name, record.levelno, record.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        import quelt_sdk as q
        parser = q.MessageParser("d", q.MsgType.Quelt)
        parser.receive_data(b"")
        parser.receive_data({bad!r})
        for r in records[1:]: print(*r, sep="|")  # after the version record
    """).stdout.splitlines()
    stored, computed = int.from_bytes(bad[-2:], "little"), int.from_bytes(good[-2:], "little")
    assert out == [
        "quelt_sdk.proto.msg_parser|10|ParserType: Quelt, Project ID: 0x0B, Header version: 2, "
        "header_prefix: [48, 4C, 56, 4E, 02, 0B], header_length: 11",
        "quelt_sdk.proto.msg_parser|40|Data should not be empty",
        f"quelt_sdk.proto.msg_parser|40|CRC16 verification failed, expected: {stored:04X}, calculated: {computed:04X}, "
        f"expected_length: 15, buffer: [{', '.join(f'{b:02x}' for b in bad)}]",
        "quelt_sdk.proto.msg_parser|40|CRC verification failed",
    ]
