"""The interface description records, the stub generated from them, and the shipped stub.

The library submits one record per described function, class, enumeration and
method block when it is loaded; tools/stubgen.py reads them through the
exported `quelt_interface_records` and writes python/quelt_sdk/_quelt_sdk.pyi.
These tests read the records of the installed library, regenerate the stub and
compare it with the shipped file (so a change of a row that is not followed by
`python tools/stubgen.py` fails here), and run mypy's stubtest against the
installed package with the allowlist of intended differences. What no record
describes the generator adds from the live text signatures, typed by the rows
the library lists beside the records.
"""

import ast
import importlib.resources
import inspect
import pathlib
import subprocess
import sys

import pytest

import quelt_sdk
import quelt_sdk._quelt_sdk as mod

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import stubgen  # noqa: E402

NO_RECORD = {"set_cfg", "get_eeg_buffer", "get_imu_buffer", "clear_eeg_buffer", "clear_imu_buffer",
             "clear_imp_eeg_buffers", "is_edf_recording"}
WITHOUT_CLASS = {"TcpExitReason", "DfuState", "QueltModuleId"}


@pytest.fixture(scope="module")
def records():
    return stubgen.load_records()


@pytest.fixture(scope="module")
def stub_text():
    return stubgen.generate()


def by_name(items):
    return {item["name"]: item for item in items}


def method(records, qualified_name, name):
    for block in records["method_blocks"]:
        if block["qualified_name"] == qualified_name:
            for m in block["methods"]:
                if m["name"] == name:
                    return m
    raise KeyError(f"{qualified_name}.{name}")


def test_record_counts_and_which_items_have_records(records):
    functions = by_name(records["functions"])
    classes = by_name(records["classes"])
    enums = by_name(records["enumerations"])
    assert len(functions) == len(records["functions"]) == 45
    assert len(enums) == len(records["enumerations"]) == 16
    assert len(records["method_blocks"]) == 26
    # Every non-enumeration class of the module, MessageParser included.
    registered_classes = {name for name in mod.__all__ if isinstance(getattr(mod, name), type)}
    assert set(classes) | set(enums) == registered_classes | WITHOUT_CLASS
    assert not set(classes) & set(enums)
    assert len(classes) == len(records["classes"]) == 15

    module_functions = {name for name in mod.__all__ if not isinstance(getattr(mod, name), type)}
    assert set(functions) == module_functions - NO_RECORD
    assert WITHOUT_CLASS.isdisjoint(dir(mod))

    # A method block per class with a constructor or methods: every
    # enumeration but LogLevel, and every class but the result records and
    # MessageParser.
    with_blocks = {block["qualified_name"].rsplit(".", 1)[1] for block in records["method_blocks"]}
    assert with_blocks == (set(enums) - {"LogLevel"}) | (
        set(classes) - {"ScanResult", "BLEDeviceInfo", "MdnsScanResult", "MessageParser"})


@pytest.mark.parametrize("name, expected", [
    ("start_stream", [("py_parser", "quelt_sdk._quelt_sdk.MessageParser", None),
                      ("fs", "typing.Optional[quelt_sdk._quelt_sdk.EegSampleRate]", "None"),
                      ("gain", "typing.Optional[quelt_sdk._quelt_sdk.EegSignalGain]", "None"),
                      ("signal", "typing.Optional[quelt_sdk._quelt_sdk.EegSignalSource]", "None")]),
    ("enable_impedance_detection_mode", [("loop_check", "builtins.bool", "False"),
                                         ("freq", "quelt_sdk._quelt_sdk.LeadOffFreq", "..."),
                                         ("current", "quelt_sdk._quelt_sdk.LeadOffCurrent", "...")]),
    ("send_command", [("msg_id", "builtins.int", None), ("data", "typing.Sequence[builtins.int]", None)]),
])
def test_quelt_client_parameters_render_types_and_defaults(records, name, expected):
    rendered = method(records, "quelt_sdk._quelt_sdk.QueltClient", name)
    assert [(p["name"], p["type"]["name"], p["default"]) for p in rendered["parameters"]] == expected
    assert rendered["result"]["name"] == "typing.Any"


def test_defaults_of_the_configuration_classes_render_as_their_repr(records):
    config = method(records, "builtins.LslConfig", "__new__")
    assert [p["default"] for p in config["parameters"]] == [
        "'Halvern-EEG-32Ch'", "'EEG'", "32", "250.0", "'halvern-eeg-32ch-001'"]
    inlet = method(records, "builtins.LslInletConfig", "__new__")
    assert [(p["type"]["name"], p["default"]) for p in inlet["parameters"]] == [
        ("typing.Optional[builtins.str]", "None"), ("builtins.str", "'Markers'"), ("builtins.float", "5.0")]
    # Python shows no docstring of the constructor; the records have one for the stub.
    assert config["doc"].startswith("创建新的 LSL 配置\n\n# Arguments\n")
    assert '源标识符 (默认: "halvern-eeg-32ch-001")' in config["doc"]
    assert inlet["doc"] == ""
    # A class without a module is written bare, and imports nothing for itself.
    assert config["result"] == {"name": "LslConfig", "imports": []}


@pytest.mark.parametrize("qualified_name, name, result", [
    (None, "mdns_start_scan", "typing.Any"),
    (None, "mdns_stop_scan", "typing.Any"),
    (None, "get_wifi_status", "typing.Any"),
    (None, "init_adapter", "typing.Any"),
    (None, "ble_connect", "typing.Any"),
    (None, "tcp_start_dfu", "typing.Any"),
    (None, "ble_start_scan", "None"),
    (None, "start_edf_recording", "builtins.str"),
    (None, "calculate_fft_data", "tuple[builtins.list[builtins.float], builtins.list[builtins.float]]"),
    ("quelt_sdk._quelt_sdk.QueltClient", "stop_imu_mag_calibration", "typing.Any"),
    ("quelt_sdk._quelt_sdk.QueltClient", "disconnect_tcp_blocking", "None"),
    ("quelt_sdk._quelt_sdk.QueltClient", "get_imu_calibration_sample_count", "builtins.int"),
    ("quelt_sdk._quelt_sdk.QueltClient", "pop_imu_mag_calibration_raw_samples",
     "builtins.list[tuple[builtins.float, builtins.float, builtins.float]]"),
    ("quelt_sdk._quelt_sdk.PyTcpClient", "start_data_stream", "typing.Any"),
    ("quelt_sdk._quelt_sdk.PyTcpStream", "__anext__", "typing.Any"),
    ("quelt_sdk._quelt_sdk.SosFilter", "create_band_stop", "quelt_sdk._quelt_sdk.SosFilter"),
])
def test_results_awaitables_are_any(records, qualified_name, name, result):
    if qualified_name is None:
        rendered = by_name(records["functions"])[name]["result"]
    else:
        rendered = method(records, qualified_name, name)["result"]
    assert rendered["name"] == result


@pytest.mark.parametrize("name, file, module", [
    ("set_env_noise_cfg", "src/python/quelt/py_mod_quelt", "quelt_sdk._quelt_sdk"),
    ("get_wifi_config", "src/python/quelt/py_mod_quelt", "quelt_sdk._quelt_sdk"),
    ("set_eeg_data_callback", "src/python/callback", None),
    ("add_edf_annotation", "src/python/quelt/py_edf_recording", None),
    ("ble_connect", "src/python/ble/py_mod_ble", None),
    ("set_device_info_callback", "src/python/ble/py_mod_ble", None),
    ("ble_start_dfu", "src/python/dfu/py_mod_dfu", None),
])
def test_function_records_name_their_interface_file_and_module(records, name, file, module):
    record = by_name(records["functions"])[name]
    assert (record["file"], record["module"]) == (file, module)
    assert record["line"] > 0


def test_classes_and_enumerations_come_from_the_live_definitions(records):
    classes = by_name(records["classes"])
    scan = classes["ScanResult"]
    assert scan["module"] is None and scan["doc"] == "" and scan["writable"] == []
    assert [(p["name"], p["type"]["name"]) for p in scan["read_only"]] == [
        ("id", "builtins.str"), ("name", "builtins.str"), ("rssi", "builtins.int"),
        ("is_in_pairing_mode", "builtins.bool"), ("battery_level", "builtins.int")]
    config = classes["LslConfig"]
    assert config["doc"] == mod.LslConfig.__doc__ == "LSL流配置"
    assert [(p["name"], p["doc"]) for p in config["writable"]] == [
        (name, getattr(mod.LslConfig, name).__doc__) for name in
        ("stream_name", "stream_type", "channel_count", "sample_rate", "source_id")]
    assert [p["name"] for p in classes["BandStopFilter"]["read_only"]] == [
        "a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"]
    assert classes["MessageParser"]["module"] == "quelt_sdk._quelt_sdk"

    enums = by_name(records["enumerations"])
    for name, record in enums.items():
        if name in WITHOUT_CLASS:
            continue
        live = getattr(mod, name)
        assert record["module"] == (None if live.__module__ == "builtins" else live.__module__)
        assert all(repr(getattr(live, m["name"])) == f"{name}.{m['name']}" for m in record["members"])
    assert [m["name"] for m in enums["MsgType"]["members"]][5:7] == ["PirrenV2", "Quasset"]
    assert [m["name"] for m in enums["DfuState"]["members"]] == [
        "Idle", "Starting", "Transferring", "TransferFinished", "Rebooting", "Success", "Error"]
    assert [m["name"] for m in enums["TcpExitReason"]["members"]] == [
        "Normal", "Disconnected", "Timeout", "ConnectionError"]
    assert [m["name"] for m in enums["QueltModuleId"]["members"]] == ["MCU", "BLE", "APP"]


def stub_tree(text):
    return ast.parse(text)


def test_rows_without_a_record_are_listed_beside_the_records(records):
    rows = {(row["owner"], row["name"]): row for row in records["undescribed_rows"]}
    assert set(rows) == {(None, name) for name in NO_RECORD} | {("MessageParser", "__new__"),
                                                                 ("MessageParser", "receive_data")}
    assert [(p["name"], p["type"]["name"], p["default"]) for p in rows[(None, "get_eeg_buffer")]["parameters"]] == [
        ("take", "builtins.int", None), ("clean", "builtins.bool", None)]
    assert rows[(None, "get_eeg_buffer")]["result"]["name"] == "builtins.list[builtins.list[builtins.float]]"
    assert [p["type"]["name"] for p in rows[("MessageParser", "__new__")]["parameters"]] == [
        "builtins.str", "quelt_sdk._quelt_sdk.MsgType"]


def test_stub_declares_every_public_name_with_its_call_shape(stub_text):
    tree = stub_tree(stub_text)
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    module_functions = {name for name in mod.__all__ if not isinstance(getattr(mod, name), type)}
    assert set(functions) == module_functions and len(functions) == 52
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert set(classes) == {name for name in mod.__all__ if isinstance(getattr(mod, name), type)}
    signatures = {name: ast.unparse(node.args) for name, node in functions.items()}
    assert signatures["mdns_start_scan"] == "with_sn: typing.Optional[builtins.str]=None"
    # The functions without a record: shape from the text signature, types from the row.
    assert signatures["set_cfg"] == ("eeg_buffer_len: builtins.int, imu_buffer_len: builtins.int, "
                                     "imp_win_len: builtins.int")
    assert signatures["clear_imp_eeg_buffers"] == ""
    assert ast.unparse(functions["get_imu_buffer"]) == (
        "def get_imu_buffer(take: builtins.int, clean: builtins.bool) -> builtins.list[builtins.list[builtins.float]]:"
        "\n    ...")
    assert ast.unparse(functions["is_edf_recording"].returns) == "builtins.bool"
    for name in NO_RECORD:
        assert [a.arg for a in functions[name].args.args] == list(inspect.signature(getattr(mod, name)).parameters)
    parser = {node.name: ast.unparse(node.args) for node in classes["MessageParser"].body
              if isinstance(node, ast.FunctionDef)}
    assert parser == {"__new__": "cls, device_id: builtins.str, msg_type: MsgType",
                      "receive_data": "self, data: typing.Sequence[builtins.int]"}
    client = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "QueltClient")
    methods = {node.name: node for node in client.body if isinstance(node, ast.FunctionDef)}
    assert ast.unparse(methods["enable_impedance_detection_mode"].args) == (
        "self, loop_check: builtins.bool=False, freq: LeadOffFreq=..., current: LeadOffCurrent=...")
    assert ast.unparse(methods["start_stream"].returns) == "typing.Any"


def test_stub_docstrings_are_the_live_docstrings(stub_text):
    def live_doc(obj):
        return inspect.cleandoc(obj.__doc__) if obj.__doc__ else None

    tree = stub_tree(stub_text)
    checked = 0
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert ast.get_docstring(node) == live_doc(getattr(mod, node.name)), node.name
            checked += 1
        elif isinstance(node, ast.ClassDef) and hasattr(mod, node.name):
            cls = getattr(mod, node.name)
            for item in node.body:
                # Constructors and slots have no docstring of their own; setters share the getter's.
                setter = any(isinstance(d, ast.Attribute) for d in getattr(item, "decorator_list", []))
                if isinstance(item, ast.FunctionDef) and not setter and item.name not in (
                        "__new__", "__aiter__", "__anext__"):
                    assert ast.get_docstring(item) == live_doc(getattr(cls, item.name)), (node.name, item.name)
                    checked += 1
    assert checked > 80


def test_enumerations_without_a_class_are_literal_aliases_of_what_the_system_reports(stub_text):
    aliases = {node.target.id: ast.unparse(node.value) for node in stub_tree(stub_text).body
               if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "typing.TypeAlias"}
    assert set(aliases) == WITHOUT_CLASS
    # The texts the state callback receives, as its docstring lists them.
    texts = ast.literal_eval(aliases["DfuState"].removeprefix("typing.Literal"))
    assert texts == ["Idle", "Starting", "Transferring", "TransferFinished", "Rebooting", "Completed", "Error"]
    assert all(f'"{text}"' in mod.set_dfu_state_py_callback.__doc__ for text in texts)
    # The module bytes of frame headers and the read loop's exit reasons.
    assert aliases["QueltModuleId"] == "typing.Literal[0, 1, 2]"
    assert aliases["TcpExitReason"] == "typing.Literal[0, 1, 2, 3]"


@pytest.mark.parametrize("doc", ["a \\ b", 'has """ inside', "ends in a quote\"", "two\n\nlines \\n\"",
                                 "Chinese 流名称"])
def test_stub_docstrings_survive_quotes_and_backslashes(doc):
    source = "def f():\n" + "\n".join(stubgen.Writer.docstring(doc, "    ")) + "\n    ...\n"
    assert ast.get_docstring(ast.parse(source).body[0]) == inspect.cleandoc(doc)


def test_shipped_stub_is_the_one_the_built_library_describes(stub_text):
    """The CI check: regenerate the stub from the installed library and compare."""
    shipped = (ROOT / "python" / "quelt_sdk" / "_quelt_sdk.pyi").read_text(encoding="utf-8")
    assert stub_text == shipped, "python/quelt_sdk/_quelt_sdk.pyi is stale: run python tools/stubgen.py"


def test_package_ships_the_stub_and_py_typed(tmp_path):
    package = importlib.resources.files(quelt_sdk)
    assert package.joinpath("py.typed").is_file()
    installed = package.joinpath("_quelt_sdk.pyi").read_text(encoding="utf-8")
    assert installed == (ROOT / "python" / "quelt_sdk" / "_quelt_sdk.pyi").read_text(encoding="utf-8")
    # The generator's own output path works as well.
    out = tmp_path / "stub.pyi"
    assert stubgen.main(["-o", str(out)]) == 0
    assert out.read_text(encoding="utf-8") == installed


@pytest.mark.parametrize("module", ["quelt_sdk", "quelt_sdk._quelt_sdk"])
def test_stubtest_finds_only_the_allowlisted_differences(tmp_path, module):
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed (requirements-dev.txt lists it)")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module,
         "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt")],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
