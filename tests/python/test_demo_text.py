"""What the demo prints for an impedance."""

import importlib.util
import pathlib

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("quelt_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # the demo runs only as a script
    return module


@pytest.mark.parametrize(
    "kohm, shown",
    [
        (-0.04, "   0.0"),   # rounds to zero from below: no minus sign
        (-0.0, "   0.0"),
        (0.04, "   0.0"),
        (-0.06, "  -0.1"),
        (12.345, "  12.3"),
        (1234.56, "1234.6"),
    ],
)
def test_an_impedance_is_shown_with_one_decimal_and_no_negative_zero(demo, kohm, shown):
    assert demo.kohm_text(kohm) == shown
