import ctypes
import importlib

import pytest

import quelt_sdk
from quelt_sdk import _quelt_sdk


def test_version_record_reaches_its_logger_at_info(fresh):
    out = fresh("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append(record)
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.INFO)
        import quelt_sdk
        for r in records: print(r.name, r.levelno, r.getMessage(), sep="|")
    """).stdout.splitlines()
    assert out == ["quelt_sdk.python.py_mod|20|quelt_sdk version: 1.0.2"]


def test_import_prints_nothing_with_default_logging(fresh):
    result = fresh("import quelt_sdk")
    assert result.stdout == "" and result.stderr == ""


def test_import_starts_no_thread(fresh):
    out = fresh("""
        import os
        before = len(os.listdir('/proc/self/task'))
        import quelt_sdk
        print(before, len(os.listdir('/proc/self/task')))
    """).stdout.split()
    assert out[0] == out[1]


def test_reload_raises_panic_and_keeps_names():
    names = list(_quelt_sdk.__all__)
    with pytest.raises(BaseException) as caught:
        try:
            importlib.reload(_quelt_sdk)
        except Exception:  # the panic must not be an Exception
            pytest.fail("reload raised an Exception subclass")
    assert not isinstance(caught.value, Exception)
    assert list(_quelt_sdk.__all__) == names
    assert _quelt_sdk.LogLevel is quelt_sdk.LogLevel


def test_module_shape():
    assert _quelt_sdk.__doc__ == ""
    assert quelt_sdk.__all__ == list(_quelt_sdk.__all__)
    assert _quelt_sdk.__all__[0] == "LogLevel"
    assert not hasattr(_quelt_sdk, "QueltModuleId")


def test_free_string_ignores_null_and_releases_malloced_text(fresh):
    # In an interpreter of its own: a wrong release (another allocator, a double free) aborts the process, and
    # must fail this test, not end the whole run. A text far above the allocator's mapping threshold is mapped
    # on its own, so the mapped total shows whether it was given back.
    out = fresh("""
        import ctypes
        from quelt_sdk import _quelt_sdk
        lib = ctypes.CDLL(_quelt_sdk.__file__)
        lib.free_string.argtypes = [ctypes.c_void_p]
        lib.free_string.restype = None
        libc = ctypes.CDLL(None)
        libc.strdup.restype = ctypes.c_void_p
        libc.strdup.argtypes = [ctypes.c_char_p]
        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                         "fordblks", "keepcost")]
        libc.mallinfo2.restype = MallInfo2
        lib.free_string(None)
        lib.free_string(libc.strdup(b"owned by the caller"))
        text = b"x" * (8 << 20)
        before = libc.mallinfo2().hblkhd
        owned = libc.strdup(text)
        mapped = libc.mallinfo2().hblkhd
        lib.free_string(owned)
        print(mapped - before > len(text), libc.mallinfo2().hblkhd == before)
    """)
    assert out.stdout.split() == ["True", "True"]
    assert out.stderr == ""
