"""Forwarding of facade records to Python's logging, through the test-hook module's own bridge."""

CAPTURE = """
    import logging
    records = []
    class Keep(logging.Handler):
        def emit(self, record): records.append(record)
    root = logging.getLogger()
    root.addHandler(Keep())
    root.setLevel(1)
    import _quelt_test_hooks as hooks
    def show():
        for r in records: print(r.name, r.levelno, r.getMessage(), r.args, sep="|")
        records.clear()
"""

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


def test_levels_and_logger_names(fresh):
    out = fresh(CAPTURE + """
    for level in (ERROR, WARN, INFO, DEBUG, TRACE):
        hooks.emit(level, "quelt_sdk::utils::tcp_client", f"level {level}")
    hooks.emit(INFO, "hv_ble_core::callbacks", "other target")
    show()
    """.replace("ERROR", "1").replace("WARN", "2").replace("INFO", "3").replace("DEBUG", "4").replace("TRACE", "5")
    ).stdout.splitlines()
    assert out == [
        "quelt_sdk.utils.tcp_client|40|level 1|()",
        "quelt_sdk.utils.tcp_client|30|level 2|()",
        "quelt_sdk.utils.tcp_client|20|level 3|()",
        "quelt_sdk.utils.tcp_client|10|level 4|()",  # trace (5) never reaches Python
        "hv_ble_core.callbacks|20|other target|()",
    ]


def test_percent_signs_reach_handlers_unchanged(fresh):
    out = fresh(CAPTURE + """
    hooks.emit(3, "quelt_sdk::x", "100%s done %d %(name)s")
    show()
    """).stdout.splitlines()
    assert out == ["quelt_sdk.x|20|100%s done %d %(name)s|()"]


def test_logger_level_is_sampled_once_per_target(fresh):
    out = fresh(CAPTURE + """
    logging.getLogger("quelt_sdk").setLevel(logging.WARNING)
    hooks.emit(4, "quelt_sdk::seen", "dropped at warning")
    logging.getLogger("quelt_sdk").setLevel(logging.DEBUG)
    hooks.emit(4, "quelt_sdk::seen", "still dropped: level was sampled")
    hooks.emit(4, "quelt_sdk::new", "new target samples debug")
    logging.getLogger("quelt_sdk").setLevel(logging.ERROR)
    hooks.emit(2, "quelt_sdk::new", "less verbose takes effect")
    hooks.emit(1, "quelt_sdk::new", "errors still pass")
    show()
    """).stdout.splitlines()
    assert out == [
        "quelt_sdk.new|10|new target samples debug|()",
        "quelt_sdk.new|40|errors still pass|()",
    ]


def test_pending_exception_survives_a_forwarded_record(fresh):
    out = fresh(CAPTURE + """
    try:
        raise KeyError("kept")
    except KeyError:
        hooks.emit(3, "quelt_sdk::x", "inside except")
        import sys
        print(repr(sys.exc_info()[1]))
    show()
    """).stdout.splitlines()
    assert out == ["KeyError('kept')", "quelt_sdk.x|20|inside except|()"]
