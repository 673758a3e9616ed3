"""Argument matching and conversion at the Python boundary, through the test hooks."""

import array

import numpy as np
import pytest

OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    def __init__(self, value): self.value = value
    def __index__(self): return self.value


class Floaty:
    def __float__(self): return 2.5


# (kind, value, expected result)
ACCEPTED = [
    ("text", "héllo", "héllo"),
    ("u8", 255, 255), ("u8", True, 1), ("u8", Index(7), 7), ("u8", np.int64(3), 3),
    ("u16", 65535, 65535), ("u32", 4294967295, 4294967295),
    ("size", 2**64 - 1, 2**64 - 1), ("size", Index(5), 5),
    ("bool", True, True), ("bool", False, False), ("bool", np.bool_(True), True),
    ("f64", 250, 250.0), ("f64", True, 1.0), ("f64", Floaty(), 2.5), ("f64", np.float32(0.5), 0.5),
    ("f64", Index(3), 3.0),
    ("f64_seq", [1, 2.5], [1.0, 2.5]), ("f64_seq", (1.0,), [1.0]), ("f64_seq", range(3), [0.0, 1.0, 2.0]),
    ("f64_seq", np.array([1.0, 2.0, 3.0, 4.0])[::2], [1.0, 3.0]), ("f64_seq", np.array([1, 2], dtype=np.int32), [1.0, 2.0]),
    ("f64_seq", array.array("d", [0.25]), [0.25]), ("f64_seq", b"\x01\x02", [1.0, 2.0]),
    ("f64_seq", np.array([[1.0, 2.0]])[0], [1.0, 2.0]),
    ("bytes", b"\x00\xff", b"\x00\xff"), ("bytes", bytearray(b"ab"), b"ab"), ("bytes", [1, 2, 255], b"\x01\x02\xff"),
    ("text_seq", ["a", "b"], ["a", "b"]), ("text_seq", ("x",), ["x"]),
    ("opt_f64", None, None), ("opt_f64", 1, 1.0),
]


@pytest.mark.parametrize("kind,value,expected", ACCEPTED)
def test_accepted(hooks, kind, value, expected):
    result = hooks.convert(kind, value)
    assert result == expected and type(result) is type(expected)


# (kind, value, exception, exact text or None for the interpreter's own text, wrapped in "argument 'value': ")
REFUSED = [
    ("text", 5, TypeError, "'int' object is not an instance of 'str'", True),
    ("text", None, TypeError, "'None' is not an instance of 'str'", True),
    ("text", "\ud800", UnicodeEncodeError, None, False),
    ("u8", 256, OverflowError, OUT_OF_RANGE, False),
    ("u8", -1, OverflowError, OUT_OF_RANGE, False),
    ("u16", 70000, OverflowError, OUT_OF_RANGE, False),
    ("u32", 2**32, OverflowError, OUT_OF_RANGE, False),
    ("u32", 2**64, OverflowError, None, False),
    ("u8", 1.0, TypeError, None, True),
    ("u8", "1", TypeError, None, True),
    ("size", -1, OverflowError, None, False),
    ("size", 2**64, OverflowError, None, False),
    ("size", 1.5, TypeError, None, True),
    ("bool", 1, TypeError, "'int' object is not an instance of 'bool'", True),
    ("bool", None, TypeError, "'None' is not an instance of 'bool'", True),
    ("f64", "1.0", TypeError, None, True),
    ("f64", None, TypeError, None, True),
    ("f64_seq", "123", TypeError, "Can't extract `str` to `Vec`", True),
    ("f64_seq", 5, TypeError, "'int' object is not an instance of 'Sequence'", True),
    ("f64_seq", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'", True),
    ("f64_seq", [1.0, "x"], TypeError, None, True),
    ("bytes", [1, 256], OverflowError, OUT_OF_RANGE, False),
    ("bytes", "ab", TypeError, "Can't extract `str` to `Vec`", True),
    ("text_seq", "ab", TypeError, "Can't extract `str` to `Vec`", True),
    ("text_seq", ["a", 1], TypeError, "'int' object is not an instance of 'str'", True),
]


@pytest.mark.parametrize("kind,value,error,text,wrapped", REFUSED)
def test_refused(hooks, kind, value, error, text, wrapped):
    with pytest.raises(error) as caught:
        hooks.convert(kind, value)
    message = str(caught.value)
    if wrapped:
        assert message.startswith("argument 'value': ")
        assert isinstance(caught.value.__cause__, TypeError)
        assert message == "argument 'value': " + str(caught.value.__cause__)
        message = message[len("argument 'value': "):]
    else:
        assert not message.startswith("argument")
    if text is not None:
        assert message == text


def test_numpy_bool_without_bool_method_is_refused(hooks, monkeypatch):
    class bool_:  # noqa: N801 - mimics NumPy's scalar type
        __module__ = "numpy"
    bool_.__module__ = "numpy"
    with pytest.raises(TypeError, match=r"^argument 'value': object of type 'bool_' does not define a '__bool__' conversion$"):
        hooks.convert("bool", bool_())


@pytest.mark.parametrize("call,text", [
    (lambda h: h.signature(1), "signature() missing 1 required positional argument: 'b'"),
    (lambda h: h.signature(), "signature() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda h: h.signature(c=1), "signature() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda h: h.signature(1, 2, 3, 4), "signature() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda h: h.emit(1, 2, 3, 4), "emit() takes 3 positional arguments but 4 were given"),
    (lambda h: h.signature(1, 2, d=3), "signature() got an unexpected keyword argument 'd'"),
    (lambda h: h.signature(1, 2, a=3), "signature() got multiple values for argument 'a'"),
    (lambda h: h.Probe().shared(1, 2), "Probe.shared() takes 1 positional arguments but 2 were given"),
    (lambda h: h.ProbeEnum(), "ProbeEnum.__new__() missing 1 required positional argument: 'value'"),
    (lambda h: h.ProbeEnum(1, value=1), "ProbeEnum.__new__() got multiple values for argument 'value'"),
])
def test_argument_matching_errors(hooks, call, text):
    with pytest.raises(TypeError) as caught:
        call(hooks)
    assert str(caught.value) == text


def test_keywords_and_defaults_bind(hooks):
    assert hooks.signature(1, b=2) == (1, 2, None)
    assert hooks.signature(c=3, b=2, a=1) == (1, 2, 3)


def test_borrow_conflicts(hooks):
    probe = hooks.Probe()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.exclusive(lambda p: p.exclusive(print))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.exclusive(lambda p: p.shared(print))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.shared(lambda p: p.exclusive(print))
    assert probe.shared(lambda p: p.shared(lambda q: "nested shared")) == "nested shared"
    assert probe.exclusive(lambda p: "released afterwards") == "released afterwards"


def test_cpp_exception_becomes_panic_not_exception(hooks):
    for message, text in [("boom", "boom"), (None, "unknown error")]:
        with pytest.raises(BaseException) as caught:
            hooks.fault(message)
        assert not isinstance(caught.value, Exception)
        assert str(caught.value) == text
