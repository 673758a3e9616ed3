"""The shared enumeration-class behaviour, on a probe class declared out of value order."""

import pytest


def test_members_cached_in_declaration_order(hooks):
    E = hooks.ProbeEnum
    names = [name for name, value in vars(E).items() if isinstance(value, E)]
    assert names == ["Zero", "One", "Three", "Two"]
    assert E.Two is E.Two and int(E.Two) == 2 and E.Two.int_value == 2
    assert repr(E.Three) == str(E.Three) == "ProbeEnum.Three"


@pytest.mark.parametrize("argument,expected", [(0, 0), (3, 3), (4, 0), (256 + 2, 2), (-254, 2), (-1, 0), (True, 1)])
def test_constructor_takes_the_low_byte(hooks, argument, expected):
    E = hooks.ProbeEnum
    made = E(argument)
    assert made.int_value == expected and made == getattr(E, ["Zero", "One", "Two", "Three"][expected])
    assert made is not getattr(E, ["Zero", "One", "Two", "Three"][expected])


def test_constructor_errors_and_keyword(hooks):
    E = hooks.ProbeEnum
    assert E(value=3) == E.Three
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        E(1.0)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        E(E.One)
    with pytest.raises(OverflowError):
        E(2**63)
    assert E(2**63 - 1) == E.Zero
    assert E.__text_signature__ == "(value)"
    assert E.__module__ == "_quelt_test_hooks"


def test_comparison_hash_and_truth(hooks):
    E = hooks.ProbeEnum
    assert E.One == 1 and 1 == E.One and E.One != 2 and not (E.One == 257)
    assert (E.One == "One") is False
    assert bool(E.Zero) is True
    for attempt in (lambda: E.One < E.Two, lambda: hash(E.One), lambda: {E.One: 1}):
        with pytest.raises(TypeError):
            attempt()
    with pytest.raises(AttributeError):
        E.One.int_value = 5


def test_enumeration_argument_conversion(hooks):
    E = hooks.ProbeEnum
    assert hooks.enum_arg(E.Three) == 3
    assert hooks.enum_arg(value=E(2)) == 2
    with pytest.raises(TypeError, match=r"^argument 'value': 'int' object is not an instance of 'ProbeEnum'$"):
        hooks.enum_arg(2)
    with pytest.raises(TypeError, match=r"^argument 'value': 'None' is not an instance of 'ProbeEnum'$"):
        hooks.enum_arg(None)
