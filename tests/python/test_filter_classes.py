"""The filter classes against scipy: closed-form Butterworth records, SosFilter and NotchFilter."""

import array

import numpy as np
import pytest
import scipy.signal as ss

from quelt_sdk import (BandPassFilter, BandStopFilter, HighPassFilter, LowPassFilter, NotchFilter, SosFilter)

RNG = np.random.default_rng(20240611)
SIGNAL = 40.0 * RNG.standard_normal(1200) + 25.0 * np.sin(2 * np.pi * 50.0 * np.arange(1200) / 250.0)


def assert_agrees(ours, reference, rel):
    ours, reference = np.asarray(ours), np.asarray(reference)
    assert ours.shape == reference.shape
    assert np.max(np.abs(ours - reference)) <= rel * np.max(np.abs(reference))


# --- class shapes -------------------------------------------------------------------------------

CLASSES = [  # class, __module__, __text_signature__, __doc__
    (LowPassFilter, "builtins", "(fs, fl)", ""),
    (HighPassFilter, "builtins", "(fs, fu)", ""),
    (BandPassFilter, "builtins", "(fs, fl, fu)", ""),
    (BandStopFilter, "builtins", "(fs, fl, fu)", ""),
    (NotchFilter, "quelt_sdk._quelt_sdk", "(f0, fs, quality)", ""),
    (SosFilter, "quelt_sdk._quelt_sdk", None, None),
]


@pytest.mark.parametrize("cls,module,signature,doc", CLASSES)
def test_class_shape(cls, module, signature, doc):
    assert cls.__module__ == module
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc


METHOD_SIGNATURES = [
    (LowPassFilter.filter, "($self, iter)"), (BandStopFilter.apply, "($self, input)"),
    (NotchFilter.apply, "($self, signal)"), (SosFilter.apply, "($self, signal)"),
    (SosFilter.create_low_pass, "(order, fs, lowcut)"), (SosFilter.create_high_pass, "(order, fs, highcut)"),
    (SosFilter.create_band_pass, "(order, fs, lowcut, highcut)"),
    (SosFilter.create_band_stop, "(order, fs, lowcut, highcut)"),
]


@pytest.mark.parametrize("method,signature", METHOD_SIGNATURES)
def test_method_signatures(method, signature):
    assert method.__text_signature__ == signature


def test_sos_filter_has_no_constructor_and_static_factories():
    with pytest.raises(TypeError):
        SosFilter()
    assert isinstance(SosFilter.__dict__["create_band_stop"], staticmethod)
    assert type(SosFilter.create_low_pass(4, 250, 30)) is SosFilter


FIELDS = {
    LowPassFilter: ("a", "d1", "d2", "w0", "w1", "w2"),
    HighPassFilter: ("a", "d1", "d2", "w0", "w1", "w2"),
    BandPassFilter: ("a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"),
    BandStopFilter: ("a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"),
}
RECORDS = [(LowPassFilter, (250, 30)), (HighPassFilter, (250, 1)), (BandPassFilter, (250, 2, 45)),
           (BandStopFilter, (250, 49, 51))]


@pytest.mark.parametrize("cls,args", RECORDS)
def test_record_properties_are_read_only_floats(cls, args):
    f = cls(*args)
    public = {n for n in dir(f) if not n.startswith("_")}
    assert public == set(FIELDS[cls]) | {"apply", "filter"}
    for name in FIELDS[cls]:
        assert type(getattr(f, name)) is float
        with pytest.raises(AttributeError):
            setattr(f, name, 1.0)


# --- closed-form records ------------------------------------------------------------------------

# The coefficients as documented, to the last bit.
COEFFICIENTS = [
    (LowPassFilter, (250, 30), dict(a=0.09131490043583197, d1=0.9824057931083954, d2=-0.34766539485172343)),
    (HighPassFilter, (250, 1), dict(a=0.9823854385260917, d1=1.964460580205232, d2=-0.965081173899135)),
    (BandPassFilter, (250, 2, 45), dict(a=0.16297324553611073, d1=2.4987127797454463, d2=-2.279096658060669,
                                        d3=1.010219938883916, d4=-0.2316225677083063)),
    (BandStopFilter, (250, 49, 51), dict(a=0.965080986344734, d1=1.214493479318978, d2=-2.2978033419137995,
                                         d3=1.1720716293477162, d4=-0.9313816821269026, r=1.2364584643335808,
                                         s=2.382207383505539)),
    (BandPassFilter, (250, 30, 32), dict(a=0.0006098547187172994, d4=-0.9313816821269026)),
]


@pytest.mark.parametrize("cls,args,expected", COEFFICIENTS)
def test_coefficients_bit_for_bit(cls, args, expected):
    f = cls(*args)
    assert {name: getattr(f, name) for name in expected} == expected
    assert all(getattr(f, name) == 0.0 for name in FIELDS[cls] if name.startswith("w"))


# (class, constructor args, scipy butter(2, ...) edges and type)
CLOSED_FORM = [
    (LowPassFilter, (250, 30), 30, "lowpass"),
    (LowPassFilter, (1000, 100), 100, "lowpass"),
    (HighPassFilter, (250, 1), 1, "highpass"),
    (HighPassFilter, (500, 0.5), 0.5, "highpass"),
    (BandPassFilter, (250, 2, 45), [2, 45], "bandpass"),
    (BandPassFilter, (250, 30, 32), [30, 32], "bandpass"),
    (BandPassFilter, (1000, 8, 13), [8, 13], "bandpass"),
    (BandStopFilter, (250, 49, 51), [49, 51], "bandstop"),
    (BandStopFilter, (500, 59, 61), [59, 61], "bandstop"),
]


@pytest.mark.parametrize("cls,args,edges,btype", CLOSED_FORM)
def test_closed_form_matches_butter2_with_carried_state(cls, args, edges, btype):
    b, a = ss.butter(2, edges, btype=btype, fs=args[0])
    zi = np.zeros(max(len(a), len(b)) - 1)
    f = cls(*args)
    # Pieces of one signal, through filter() and single apply() steps alike.
    pieces = [SIGNAL[:1], SIGNAL[1:300], SIGNAL[300:301], SIGNAL[301:302], SIGNAL[302:1000], SIGNAL[1000:]]
    ours, reference = [], []
    for i, piece in enumerate(pieces):
        ours += [f.apply(piece[0])] if i in (0, 2, 3) else f.filter(list(piece))
        y, zi = ss.lfilter(b, a, piece, zi=zi)
        reference += list(y)
    assert_agrees(ours, reference, 1e-9)


@pytest.mark.parametrize("cls,args", RECORDS)
def test_steps_and_state(cls, args):
    f, g = cls(*args), cls(*args)
    assert f.filter([]) == [] and all(getattr(f, n) == 0.0 for n in FIELDS[cls] if n.startswith("w"))
    assert f.apply(3.5) == f.a * 3.5
    assert f.w0 == f.w1 == 3.5
    # A sequence gives what the same single steps give, and leaves the same state.
    g.apply(3.5)
    assert g.filter([1.0, -2.0, 0.25]) == [f.apply(1.0), f.apply(-2.0), f.apply(0.25)]
    assert [getattr(g, n) for n in FIELDS[cls]] == [getattr(f, n) for n in FIELDS[cls]]


@pytest.mark.parametrize("cls,args", [(BandPassFilter, (250, 45, 45)), (BandStopFilter, (250, 51, 49))])
def test_band_edges_refused(cls, args):
    with pytest.raises(RuntimeError, match="^ERROR: Lower half-power frequency is smaller than higher "
                                           "half-power frequency$"):
        cls(*args)


def test_record_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="^argument 'fl': "):
        LowPassFilter(250, "30")
    with pytest.raises(TypeError, match="^argument 'iter': Can't extract `str` to `Vec`$"):
        LowPassFilter(250, 30).filter("123")
    with pytest.raises(TypeError, match="^argument 'input': "):
        HighPassFilter(250, 1).apply(None)
    with pytest.raises(TypeError, match=r"^BandPassFilter\.__new__\(\) missing 1 required positional argument: 'fu'$"):
        BandPassFilter(250, 2)
    assert LowPassFilter(fs=250, fl=30).a == LowPassFilter(250.0, 30.0).a


def test_filter_and_apply_borrow_exclusively():
    f = LowPassFilter(250, 30)

    class Reentrant:
        def __init__(self, action): self.action = action
        def __float__(self): self.action(); return 1.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        f.filter([Reentrant(lambda: f.apply(1.0))])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        f.apply(Reentrant(lambda: f.a))
    assert f.w0 == 0.0  # nothing was filtered


# --- SosFilter and NotchFilter ------------------------------------------------------------------

# (factory, order, fs, edges, scipy btype)
SOS_DESIGNS = [
    (SosFilter.create_low_pass, 4, 250, [30], "lowpass"),
    (SosFilter.create_low_pass, 3, 250, [30], "lowpass"),
    (SosFilter.create_low_pass, 1, 500, [40], "lowpass"),
    (SosFilter.create_high_pass, 4, 250, [1], "highpass"),
    (SosFilter.create_high_pass, 5, 1000, [0.5], "highpass"),
    (SosFilter.create_band_pass, 4, 250, [2, 45], "bandpass"),
    (SosFilter.create_band_pass, 3, 250, [8, 13], "bandpass"),
    (SosFilter.create_band_pass, 6, 2000, [30, 32], "bandpass"),
    (SosFilter.create_band_stop, 4, 250, [49, 51], "bandstop"),
    (SosFilter.create_band_stop, 2, 500, [59, 61], "bandstop"),
    (SosFilter.create_band_stop, 8, 250, [45, 55], "bandstop"),
]


def scipy_padlen(sos):
    return 3 * (2 * len(sos) + 1 - min((sos[:, 2] == 0).sum(), (sos[:, 5] == 0).sum()))


@pytest.mark.parametrize("factory,order,fs,edges,btype", SOS_DESIGNS)
def test_sos_filter_matches_sosfiltfilt(factory, order, fs, edges, btype):
    sos = ss.butter(order, edges if len(edges) == 2 else edges[0], btype=btype, fs=fs, output="sos")
    f = factory(order, fs, *edges)
    assert_agrees(f.apply(SIGNAL), ss.sosfiltfilt(sos, SIGNAL), 1e-10)
    # The shortest signal accepted, and one sample less.
    padlen = scipy_padlen(sos)
    shortest = SIGNAL[:padlen + 1]
    assert_agrees(f.apply(shortest), ss.sosfiltfilt(sos, shortest), 1e-10)
    with pytest.raises(RuntimeError, match=f"^signal length {padlen} must be greater than {padlen} for "
                                           "zero-phase filtering$"):
        f.apply(SIGNAL[:padlen])


SOS_REFUSALS = [
    (SosFilter.create_low_pass, (0, 250, 30), RuntimeError, "Failed to design filter"),
    (SosFilter.create_band_stop, (0, 250, 49, 51), RuntimeError, "Failed to design filter"),
    (SosFilter.create_low_pass, (65, 250, 30), RuntimeError, "filter order 65 too large (max 64)"),
    (SosFilter.create_band_pass, (2**32 - 1, 250, 2, 45), RuntimeError, "filter order 4294967295 too large (max 64)"),
    (SosFilter.create_low_pass, (4, 250, 0), RuntimeError, "filter critical frequencies must be greater than 0"),
    (SosFilter.create_band_pass, (4, 250, -2, 45), RuntimeError, "filter critical frequencies must be greater than 0"),
    (SosFilter.create_high_pass, (2, 250, 125), RuntimeError,
     "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250 -> fs/2=125)"),
    (SosFilter.create_low_pass, (2, 250.5, 200), RuntimeError,
     "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250.5 -> fs/2=125.25)"),
    (SosFilter.create_band_pass, (4, 250, 45, 2), RuntimeError, "Wn[0] must be less than Wn[1]"),
    (SosFilter.create_band_stop, (4, 250, 50, 50), RuntimeError, "Wn[0] must be less than Wn[1]"),
    (SosFilter.create_low_pass, (-1, 250, 30), OverflowError, "out of range integral type conversion attempted"),
    (SosFilter.create_low_pass, (2**32, 250, 30), OverflowError, "out of range integral type conversion attempted"),
    (SosFilter.create_low_pass, (4.0, 250, 30), TypeError, "argument 'order': "),
    (SosFilter.create_high_pass, (4, 250, "1"), TypeError, "argument 'highcut': "),
]


@pytest.mark.parametrize("factory,args,error,text", SOS_REFUSALS)
def test_sos_factory_refusals(factory, args, error, text):
    with pytest.raises(error) as caught:
        factory(*args)
    assert str(caught.value).startswith(text)
    if error is RuntimeError:
        assert str(caught.value) == text


def cookbook_notch(f0, fs, quality):
    w0 = 2 * np.pi * f0 / fs
    alpha = np.sin(w0) / (2 * quality)
    b = np.array([1.0, -2 * np.cos(w0), 1.0]) / (1 + alpha)
    return np.array([[*b, 1.0, b[1], (1 - alpha) / (1 + alpha)]])


def tabulated_notch(f0, fs, quality):
    b, a = ss.iirnotch(f0, 30.0, fs=fs)  # the tabulated pairs use Q = 30 whatever is given
    return np.hstack([b, a])[None, :]


# (f0, fs, quality, reference design)
NOTCHES = [(f0, fs, q, tabulated_notch) for f0 in (50, 60) for fs in (250, 500, 1000, 2000, 4000) for q in (30, 10)]
NOTCHES += [(50, 300, 30, cookbook_notch), (50, 256, 10, cookbook_notch), (55, 250, 30, cookbook_notch),
            (60, 250.5, 5, cookbook_notch), (10, 100, 2, cookbook_notch)]


@pytest.mark.parametrize("f0,fs,quality,design", NOTCHES)
def test_notch_matches_reference_design(f0, fs, quality, design):
    sos = design(f0, fs, quality)
    f = NotchFilter(f0, fs, quality)
    assert_agrees(f.apply(SIGNAL), ss.sosfiltfilt(sos, SIGNAL), 1e-12)
    assert_agrees(f.apply(SIGNAL[:10]), ss.sosfiltfilt(sos, SIGNAL[:10]), 1e-12)
    with pytest.raises(RuntimeError, match="^signal length 9 must be greater than 9 for zero-phase filtering$"):
        f.apply(SIGNAL[:9])


def test_notch_quality_only_matters_off_the_table():
    assert NotchFilter(50.0, 250.0, 10).apply(SIGNAL) == NotchFilter(50, 250, 30).apply(SIGNAL)
    assert NotchFilter(50, 256, 10).apply(SIGNAL) != NotchFilter(50, 256, 30).apply(SIGNAL)


@pytest.mark.parametrize("f", [NotchFilter(50, 250, 30), SosFilter.create_low_pass(4, 250, 30),
                               SosFilter.create_band_stop(4, 250, 49, 51)], ids=["notch", "lowpass", "bandstop"])
def test_unit_dc_gain_filters_keep_a_constant(f):
    assert np.allclose(f.apply([7.25] * 300), 7.25, rtol=0, atol=1e-9)


# --- sequence arguments -------------------------------------------------------------------------

SEQUENCES = [  # (how, equivalent python list)
    (lambda x: x.tolist(), SIGNAL[:400]),
    (lambda x: tuple(x.tolist()), SIGNAL[:400]),
    (lambda x: x, SIGNAL[:400]),
    (lambda x: x[::3], SIGNAL[:400:3]),
    (lambda x: x[::-1], SIGNAL[399::-1]),
    (lambda x: array.array("d", x), SIGNAL[:400]),
    (lambda x: x.astype(np.float32), SIGNAL[:400].astype(np.float32)),
    (lambda x: x.astype(">f8"), SIGNAL[:400]),
    (lambda x: np.round(x).astype(np.int32), np.round(SIGNAL[:400])),
]


@pytest.mark.parametrize("how,equivalent", SEQUENCES)
def test_any_sequence_gives_what_its_list_gives(how, equivalent):
    as_list = [float(v) for v in equivalent]
    given = how(SIGNAL[:400].copy())
    for f in (SosFilter.create_band_pass(4, 250, 2, 45), NotchFilter(50, 250, 30)):
        assert f.apply(given) == f.apply(as_list)
    assert LowPassFilter(250, 30).filter(given) == LowPassFilter(250, 30).filter(as_list)


def test_two_dimensional_arrays_go_item_by_item():
    with pytest.raises(TypeError, match="^argument 'signal': "):
        NotchFilter(50, 250, 30).apply(np.ones((2, 20)))
