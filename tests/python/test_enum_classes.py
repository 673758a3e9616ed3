"""The module's enumeration classes: one table of members and constructor rules for all of them."""

import pytest

import quelt_sdk as q

# class name -> members in declaration order (name, value)
CLASSES = {
    "MsgType": [("Korvani", 0), ("Yelmo", 1), ("Draxel", 3), ("DraxelV1_5", 4), ("Pirren", 5), ("PirrenV2", 6),
                ("Quasset", 2), ("Tovi", 7), ("ZUL", 8), ("Frandle", 9), ("Bexor", 10), ("Quelt", 11), ("Ulk", 12),
                ("Nimbet", 13), ("Sorrin", 15), ("Vesh", 16)],
    "NoiseTypes": [("FIFTY", 0), ("SIXTY", 1), ("FIFTY_AND_SIXTY", 2)],
    "EegSampleRate": [("SR_None", 0), ("SR_250Hz", 1), ("SR_500Hz", 2), ("SR_1000Hz", 3), ("SR_2000Hz", 4)],
    "EegSignalGain": [("GAIN_NONE", 0), ("GAIN_1", 1), ("GAIN_2", 2), ("GAIN_4", 3), ("GAIN_6", 4), ("GAIN_8", 5),
                      ("GAIN_12", 6), ("GAIN_24", 7)],
    "EegSignalSource": [("SIGNAL_NONE", 0), ("NORMAL", 1), ("SHORTED", 2), ("MVDD", 3), ("TEST_SIGNAL", 4)],
    "ImuSampleRate": [("SR_NONE", 0), ("SR_50Hz", 1), ("SR_100Hz", 2)],
    "WiFiSecurity": [("SECURITY_NONE", 0), ("SECURITY_OPEN", 1), ("SECURITY_WPA2_MIXED_PSK", 2)],
    "LeadOffChip": [("None", 0), ("Chip1", 1), ("Chip2", 2), ("Chip3", 3), ("Chip4", 4)],
    "LeadOffFreq": [("None", 0), ("Dc", 1), ("Ac7p8hz", 2), ("Ac31p2hz", 3), ("AcFdr4", 4)],
    "LeadOffCurrent": [("None", 0), ("Cur6nA", 1), ("Cur24nA", 2), ("Cur6uA", 3), ("Cur24uA", 4)],
    "CentralAdapterState": [("Unknown", 0), ("PoweredOn", 1), ("PoweredOff", 2)],
    "ConnectionState": [("Connecting", 0), ("Connected", 1), ("Disconnecting", 2), ("Disconnected", 3)],
}

# (class, constructor argument, member name it gives)
CONSTRUCTED = [
    ("MsgType", 11, "Quelt"), ("MsgType", 0, "Korvani"), ("MsgType", 14, "Korvani"), ("MsgType", 16, "Vesh"),
    ("MsgType", 17, "Korvani"), ("MsgType", -1, "Korvani"), ("MsgType", 267, "Quelt"), ("MsgType", 270, "Korvani"),
    ("MsgType", 258, "Quasset"),
    ("NoiseTypes", 258, "FIFTY_AND_SIXTY"), ("NoiseTypes", 7, "FIFTY"), ("NoiseTypes", -1, "FIFTY"),
    ("EegSignalGain", 257, "GAIN_1"), ("EegSignalGain", 8, "GAIN_NONE"), ("EegSignalGain", 264, "GAIN_NONE"),
    ("EegSignalGain", 263, "GAIN_24"),
    ("LeadOffChip", 260, "Chip4"), ("LeadOffChip", -255, "Chip1"), ("LeadOffChip", 2**63 - 1, "None"),
    ("WiFiSecurity", -1, "SECURITY_NONE"), ("ImuSampleRate", -254, "SR_100Hz"), ("ImuSampleRate", 3, "SR_NONE"),
    ("EegSampleRate", 5, "SR_None"), ("EegSignalSource", 4, "TEST_SIGNAL"),
    ("ConnectionState", 3, "Disconnected"), ("ConnectionState", 4, "Connecting"), ("ConnectionState", 259, "Disconnected"),
    ("CentralAdapterState", 3, "Unknown"), ("CentralAdapterState", -255, "PoweredOn"),
]


@pytest.mark.parametrize("name", CLASSES)
def test_class_shape_and_members(name):
    cls = getattr(q, name)
    assert cls.__module__ == "quelt_sdk._quelt_sdk" and cls.__name__ == cls.__qualname__ == name
    assert cls.__text_signature__ == "(value)"
    declared = [attr for attr, value in vars(cls).items() if isinstance(value, cls)]
    assert declared == [member for member, _ in CLASSES[name]]
    for member, value in CLASSES[name]:
        instance = getattr(cls, member)
        assert instance is getattr(cls, member)
        assert int(instance) == instance.int_value == value
        assert repr(instance) == str(instance) == f"{name}.{member}"
        assert instance == value and value == instance and bool(instance)
        made = cls(value)
        assert made == instance and made is not instance
        assert cls(value=value) == instance


@pytest.mark.parametrize("name,argument,member", CONSTRUCTED)
def test_constructor_low_byte_rule(name, argument, member):
    cls = getattr(q, name)
    assert cls(argument) == getattr(cls, member)


def test_shared_refusals():
    chip = q.LeadOffChip
    assert chip(int(chip.Chip1)) == chip.Chip1
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        chip(chip.Chip1)
    with pytest.raises(OverflowError):
        chip(2**63)
    assert not (chip.Chip1 == q.LeadOffFreq.Dc) and chip.Chip1 != q.LeadOffFreq.Dc
    assert not (chip.Chip1 == 257) and (chip.Chip1 == "Chip1") is False
    for attempt in (lambda: chip.Chip1 < chip.Chip2, lambda: hash(q.EegSampleRate.SR_250Hz),
                    lambda: {q.EegSampleRate.SR_250Hz}):
        with pytest.raises(TypeError):
            attempt()
    with pytest.raises(AttributeError):
        q.EegSignalGain.GAIN_24.int_value = 1
    assert repr(q.EegSampleRate(0)) == "EegSampleRate.SR_None" and repr(q.ImuSampleRate(0)) == "ImuSampleRate.SR_NONE"
