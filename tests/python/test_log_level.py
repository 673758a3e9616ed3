import operator

import pytest

from quelt_sdk import LogLevel

MEMBERS = [("Error", 0), ("Warn", 1), ("Info", 2), ("Debug", 3), ("Trace", 4)]


@pytest.mark.parametrize("name,value", MEMBERS)
def test_members(name, value):
    member = getattr(LogLevel, name)
    assert member is getattr(LogLevel, name)
    assert repr(member) == str(member) == f"LogLevel.{name}"
    assert int(member) == value
    assert not hasattr(member, "int_value")


@pytest.mark.parametrize("expression,expected", [
    (lambda: LogLevel.Error == 0, True),
    (lambda: LogLevel.Warn != 1, False),
    (lambda: LogLevel.Debug == True, False),  # noqa: E712 - True converts to 1
    (lambda: LogLevel.Warn == True, True),  # noqa: E712
    (lambda: LogLevel.Error == 256, False),
    (lambda: 4 == LogLevel.Trace, True),
    (lambda: LogLevel.Info == LogLevel.Info, True),
    (lambda: LogLevel.Info == "Info", False),
    (lambda: LogLevel.Info != None, True),  # noqa: E711
])
def test_equality(expression, expected):
    assert expression() is expected


@pytest.mark.parametrize("attempt", [
    lambda: LogLevel.Error < LogLevel.Warn,
    lambda: operator.ge(LogLevel.Error, 0),
    lambda: hash(LogLevel.Info),
    lambda: {LogLevel.Info},
    lambda: LogLevel(),
    lambda: LogLevel(0),
])
def test_refused_operations_raise_type_error(attempt):
    with pytest.raises(TypeError):
        attempt()


def test_class_shape():
    assert LogLevel.__module__ == "builtins"
    assert LogLevel.__name__ == LogLevel.__qualname__ == "LogLevel"
    assert LogLevel.__text_signature__ is None
    with pytest.raises(TypeError, match="builtins.LogLevel"):
        LogLevel()
