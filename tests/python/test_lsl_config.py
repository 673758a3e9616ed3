"""LslConfig and LslInletConfig: constructors, defaults, read-write properties and conversion errors."""

import numpy as np
import pytest

from quelt_sdk import LslConfig, LslInletConfig

OUT_OF_RANGE = "out of range integral type conversion attempted"


def test_class_shapes():
    assert LslConfig.__module__ == LslInletConfig.__module__ == "builtins"
    assert LslConfig.__text_signature__ == (
        "(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, source_id=...)")
    assert LslConfig.__doc__ == "LSL流配置"
    assert LslInletConfig.__text_signature__ == "(stream_name=None, stream_type=..., resolve_timeout=5.0)"
    assert LslInletConfig.__doc__ == "LSL Inlet 配置"


PROPERTY_DOCS = [
    (LslConfig, "stream_name", "流名称"), (LslConfig, "stream_type", '流类型（通常为"EEG"）'),
    (LslConfig, "channel_count", "通道数"), (LslConfig, "sample_rate", "采样率"),
    (LslConfig, "source_id", "源ID（唯一标识符）"),
    (LslInletConfig, "stream_name", "要监听的流名称（可选，为空则监听所有）"),
    (LslInletConfig, "stream_type", '要监听的流类型（通常为 "Markers"）'),
    (LslInletConfig, "resolve_timeout", "超时时间（秒）"),
]


@pytest.mark.parametrize("cls,name,doc", PROPERTY_DOCS)
def test_property_docstrings(cls, name, doc):
    assert cls.__dict__[name].__doc__ == doc


def fields(obj, names):
    return tuple(getattr(obj, n) for n in names)


CONFIG = ("stream_name", "stream_type", "channel_count", "sample_rate", "source_id")
INLET = ("stream_name", "stream_type", "resolve_timeout")


def test_defaults_and_positional_values():
    assert fields(LslConfig(), CONFIG) == ("Halvern-EEG-32Ch", "EEG", 32, 250.0, "halvern-eeg-32ch-001")
    made = LslConfig("A", "B", 8, 500, "C")
    assert fields(made, CONFIG) == ("A", "B", 8, 500.0, "C") and type(made.sample_rate) is float
    assert fields(LslConfig(sample_rate=np.float32(0.5), source_id="x"), CONFIG)[3:] == (0.5, "x")
    assert fields(LslInletConfig(), INLET) == (None, "Markers", 5.0)
    assert fields(LslInletConfig(None), INLET) == fields(LslInletConfig(), INLET)
    assert fields(LslInletConfig("s", "t", 2), INLET) == ("s", "t", 2.0)


CONSTRUCTOR_REFUSALS = [
    (LslConfig, dict(stream_name=None), TypeError, "argument 'stream_name': 'None' is not an instance of 'str'"),
    (LslConfig, dict(stream_type=1), TypeError, "argument 'stream_type': 'int' object is not an instance of 'str'"),
    (LslConfig, dict(channel_count=-1), OverflowError, OUT_OF_RANGE),
    (LslConfig, dict(channel_count=2**32), OverflowError, OUT_OF_RANGE),
    (LslConfig, dict(channel_count=None), TypeError, "argument 'channel_count': "),
    (LslConfig, dict(sample_rate="250"), TypeError, "argument 'sample_rate': "),
    (LslConfig, dict(source_id=b"x"), TypeError, "argument 'source_id': 'bytes' object is not an instance of 'str'"),
    (LslConfig, dict(rate=1), TypeError, "LslConfig.__new__() got an unexpected keyword argument 'rate'"),
    (LslInletConfig, dict(stream_type=None), TypeError, "argument 'stream_type': 'None' is not an instance of 'str'"),
    (LslInletConfig, dict(stream_name=3), TypeError, "argument 'stream_name': 'int' object is not an instance of 'str'"),
    (LslInletConfig, dict(resolve_timeout=None), TypeError, "argument 'resolve_timeout': "),
]


@pytest.mark.parametrize("cls,kwargs,error,text", CONSTRUCTOR_REFUSALS)
def test_constructor_refusals(cls, kwargs, error, text):
    with pytest.raises(error) as caught:
        cls(**kwargs)
    assert str(caught.value).startswith(text)


def test_too_many_positional_arguments():
    with pytest.raises(TypeError, match=r"^LslInletConfig\.__new__\(\) takes from 0 to 3 positional arguments "
                                        "but 4 were given$"):
        LslInletConfig(None, "a", 1.0, 2)


def test_setters_convert_like_the_constructor():
    c = LslConfig()
    c.channel_count = 2**32  # the property takes any size
    c.channel_count = 2**64 - 1
    c.sample_rate = 1000
    c.stream_name = "n"
    assert fields(c, CONFIG) == ("n", "EEG", 2**64 - 1, 1000.0, "halvern-eeg-32ch-001")
    assert type(c.sample_rate) is float
    inlet = LslInletConfig("s")
    inlet.resolve_timeout = 2
    inlet.stream_name = None
    assert fields(inlet, INLET) == (None, "Markers", 2.0) and type(inlet.resolve_timeout) is float


SETTER_REFUSALS = [
    (LslConfig, "stream_name", None, TypeError, "argument 'stream_name': 'None' is not an instance of 'str'"),
    (LslConfig, "channel_count", -1, OverflowError, None),
    (LslConfig, "channel_count", 2**64, OverflowError, None),
    (LslConfig, "sample_rate", "x", TypeError, "argument 'sample_rate': "),
    (LslInletConfig, "stream_type", None, TypeError, "argument 'stream_type': 'None' is not an instance of 'str'"),
    (LslInletConfig, "resolve_timeout", [], TypeError, "argument 'resolve_timeout': "),
]


@pytest.mark.parametrize("cls,name,value,error,text", SETTER_REFUSALS)
def test_refused_assignment_leaves_the_object_unchanged(cls, name, value, error, text):
    obj = cls()
    before = fields(obj, CONFIG if cls is LslConfig else INLET)
    with pytest.raises(error) as caught:
        setattr(obj, name, value)
    assert text is None or str(caught.value).startswith(text)
    assert fields(obj, CONFIG if cls is LslConfig else INLET) == before
    with pytest.raises(AttributeError):
        delattr(obj, name)
