"""What the demo prints for an impedance."""

import pathlib
import runpy

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def kohm_text():
    # Under another name than "__main__", so the demo itself does not run.
    return runpy.run_path(str(DEMO), run_name="quelt_demo")["kohm_text"]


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
def test_an_impedance_is_shown_with_one_decimal_and_no_negative_zero(kohm_text, kohm, shown):
    assert kohm_text(kohm) == shown
