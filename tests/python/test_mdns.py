"""mDNS discovery: the three module functions and MdnsScanResult.

Everything that opens port 5353 or sends multicast runs in a fresh process inside a network namespace
that the test makes (mdns_netns.py), against the `zeroconf` package and a raw responder of crafted
answers (mdns_peers.py); the scenarios are in mdns_scenarios.py, and a hostile host's in mdns_churn.py. Each scenario process runs many checks
in sequence and reports what it saw; the tests below check those reports group by group.
"""

import pytest

from quelt_sdk import _quelt_sdk as sdk

from mdns_netns import run_scenario

MODULE_LOGGER = "quelt_sdk.python.quelt.py_mod_quelt"
INFO, DEBUG, WARNING = 20, 10, 30


def full(instance):
    return f"{instance}._halvern-eeg._tcp.local."


# ---- shapes (no network) ------------------------------------------------------------------------------

def test_class_and_function_shapes():
    cls = sdk.MdnsScanResult
    assert cls.__module__ == "builtins" and cls.__doc__ == ""
    with pytest.raises(TypeError):
        cls()
    properties = [n for n, v in vars(cls).items() if isinstance(v, type(cls.port))]
    assert properties == ["fullname", "hostname", "addr", "port", "sn", "model"]
    assert [n for n in dir(cls) if not n.startswith("__")] == sorted(properties)
    for function, signature in [(sdk.mdns_start_scan, "(with_sn=None)"),
                                (sdk.mdns_start_scan_multi, "(callback)"),
                                (sdk.mdns_stop_scan, "()")]:
        assert function.__text_signature__ == signature
        assert function.__doc__ is None
        assert function.__module__ == "quelt_sdk._quelt_sdk"
    names = list(sdk.__all__)
    at = names.index("set_imp_data_callback")
    assert names[at + 1:at + 5] == ["mdns_start_scan", "mdns_start_scan_multi", "mdns_stop_scan", "set_cfg"]
    assert names[names.index("LeadOffCurrent") + 1:names.index("QueltClient")] == ["MdnsScanResult"]


def test_argument_errors_come_before_any_network_use():
    # Raised at call time, before an awaitable (or the browser) exists.
    for call in (lambda: sdk.mdns_start_scan(5), lambda: sdk.mdns_start_scan(with_sn=b"A1"),
                 lambda: sdk.mdns_start_scan("A1", "A2"), lambda: sdk.mdns_start_scan_multi()):
        with pytest.raises(TypeError):
            call()


# ---- zeroconf peers ------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def zc():
    return run_scenario("mdns_scenarios.py", "zeroconf", timeout=360)


def test_with_sn_takes_the_matching_serial_and_services_without_one(zc):
    assert zc["type_error"] == ["argument 'with_sn': 'int' object is not an instance of 'str'"] * 2
    assert zc["skipped_a2"] and zc["a1_pending_while_only_a2"]
    assert zc["with_sn_a1"] == ["ok", ["127.0.0.3", 8080]]
    assert zc["any"][0] == "ok" and tuple(zc["any"][1]) in {("127.0.0.3", 8080), ("127.0.0.2", 8002)}
    # "a1" is not "A1"; the service without "sn" registered later matches it.
    assert zc["capitals_pending"] == "pending"
    assert zc["capitals_then_no_sn"] == ["ok", ["127.0.0.4", 8003]]


def test_continuous_scan_hands_mdns_scan_results_to_the_callback(zc):
    assert zc["multi_resolves"] == [] and zc["collected_cached"]
    assert zc["result_a1"] == {"fullname": full("hs-a1"), "hostname": "hs-a1.local.", "addr": "127.0.0.3",
                               "port": 8080, "sn": "A1", "model": "Q32"}
    assert zc["result_nosn"]["sn"] == "" and zc["result_nosn"]["model"] == "Q16"
    assert zc["shape"] == {"type": "MdnsScanResult", "types": ["str", "str", "str", "int", "str", "str"],
                           "new_object_per_read": True, "writable": False}


def test_replacing_the_callback_releases_the_first_and_a_raising_one_is_logged_per_result(zc):
    assert zc["second_start_resolves"] == []
    assert zc["first_released"]
    assert zc["first_called_after_replacement"] == 0
    assert zc["raised_for_extras"]
    assert zc["raised_calls"] >= 3 and zc["error_records"] == zc["raised_calls"]
    # One scan: the second start logs its record and swaps the callback only.
    assert zc["starts_logged"] == 1 and zc["scans_started"] == 0


def test_goodbye_removes_a_service(zc):
    assert zc["removed_record"]
    assert zc["waiting_still_pending"]  # nothing cached matches "nobody" once the service without sn left


def test_cancelled_single_scans_leave_the_runtime_free(zc):
    assert zc["unrelated_while_waiting"] == ["ok", []]
    assert zc["unrelated_after_cancel"] == ["ok", []]
    assert zc["all_cancelled"]
    assert zc["scan_after_cancel"] == ["ok", ["127.0.0.3", 8080]]


def test_stop_ends_both_kinds_of_scan(zc):
    assert zc["callback_busy"] and zc["stop_resolves"] == []
    assert zc["pending_after_stop"] == ["error", "RuntimeError: Failed to scan for mDNS service: No service found"]
    assert zc["stopped_logged"]
    records = [tuple(r) for r in zc["stop_records"]]
    assert records[:2] == [(INFO, "Stopping mdns scan"), (DEBUG, "Clearing mdns scan result callback")]
    assert records.count((INFO, "SearchStopped")) == 2
    assert records.count((INFO, "Receiver disconnected")) == 2
    # The single scan may end after the continuous one: only the continuous scan's own order is fixed.
    assert records.count((INFO, "mdns scan stopped")) == 1
    assert records.index((INFO, "Receiver disconnected")) < records.index((INFO, "mdns scan stopped"))
    assert zc["idle_stop"] == []
    assert [tuple(r) for r in zc["idle_stop_records"]] == [(INFO, "Stopping mdns scan"),
                                                           (DEBUG, "Clearing mdns scan result callback")]


def test_a_callable_busy_at_the_stop_is_released_after_its_call_with_the_interpreter_lock(zc):
    # Its __del__ ran Python code on the scan's thread: that needs the interpreter lock (without it the
    # scenario process would have died).
    assert zc["released_during_call"] is False
    assert zc["released_after_call"] and zc["released_on_main_thread"] is False


def test_without_a_running_loop_the_callback_is_stored_all_the_same(zc):
    assert zc["no_loop"] == "no running event loop"
    assert zc["stored_without_loop"] and zc["released_by_stop"]


# ---- crafted answers -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def raw():
    return run_scenario("mdns_scenarios.py", "raw", timeout=300)


def test_txt_values_and_keys_as_announced(raw):
    assert raw["collected"], raw["results"]
    results = raw["results"]
    assert (results[full("raw-bad")]["sn"], results[full("raw-bad")]["model"]) == ("", "")
    assert results[full("raw-noval")]["sn"] == "" and results[full("raw-noval")]["model"] == "Q32"
    assert (results[full("raw-caps")]["sn"], results[full("raw-caps")]["model"]) == ("C7", "Q8")
    assert raw["single_caps"] == ["ok", ["127.0.0.13", 7003]]
    assert raw["single_empty_serial"][0] == "ok"
    assert tuple(raw["single_empty_serial"][1]) in {("127.0.0.11", 7001), ("127.0.0.12", 7002)}
    assert raw["callback_off_main_thread"]


def test_a_service_without_address_is_skipped_with_a_warning(raw):
    assert raw["no_address_warning"]
    assert not raw["noaddr_delivered"]


def test_link_local_ipv6_address_with_and_without_scope(raw):
    assert raw["results"][full("raw-v6")]["addr"] == "fe80::1234%q0"
    assert raw["single_v6"] == ["ok", ["fe80::1234", 7004]]


def test_malformed_packets_are_dropped_without_harm(raw):
    assert raw["after_malformed"] == ["ok", ["127.0.0.14", 7005]]
    assert raw["after_malformed_collected"]
    assert raw["malformed_reported"]
    assert raw["stopped"]


# ---- a hostile host ------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def churn():
    return run_scenario("mdns_churn.py", timeout=180)


@pytest.mark.parametrize("callback", ["blocked", "logging"])
def test_a_host_that_changes_in_every_packet_leaves_memory_bounded(churn, callback):
    # 2,000 addresses, then a new one, a goodbye and another TXT in every packet, for 5 s.
    assert churn["blocked_entered"] and churn["churned_packets"] > 1000
    assert churn[f"{callback}_growth_mb"] < 20


def test_a_callback_busy_during_the_churn_then_gets_the_latest_resolution_only(churn):
    assert churn["single_scan_sees_final"] == ["ok", ["10.255.255.1", 7100]]
    assert churn["released_called"]
    assert churn["after_release"] == [["10.255.255.1", "FINAL1", "final"]]
    assert churn["after_release_count"] == 1
    assert churn["trivial_sees_final"]
