"""The data-callback slots and invokers, fed through the test hooks' dispatchers."""

import gc
import logging
import threading
import time
import weakref

import pytest


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return False


@pytest.fixture
def slots(hooks):
    yield hooks
    for setter in (hooks.set_msg_resp_callback, hooks.set_eeg_data_callback, hooks.set_imu_data_callback,
                   hooks.set_imp_data_callback):
        setter(None)


def test_setters_store_any_object_and_return_none(slots):
    for setter in (slots.set_msg_resp_callback, slots.set_eeg_data_callback, slots.set_imu_data_callback,
                   slots.set_imp_data_callback):
        assert setter(None) is None
        assert setter(5) is None
        assert setter(func=print) is None
    with pytest.raises(TypeError, match=r"^set_eeg_data_callback\(\) missing 1 required positional argument: 'func'$"):
        slots.set_eeg_data_callback()


def test_eeg_dict_shape(slots):
    got = []
    slots.set_eeg_data_callback(got.append)
    slots.deliver_eeg(250)
    assert wait_until(lambda: got)
    batch = got[0]
    assert list(batch) == ["sequence_numbers", "lsl_timestamps", "channels", "rows", "cols", "stats"]
    assert (batch["rows"], batch["cols"], len(batch["channels"])) == (250, 32, 8000)
    assert batch["channels"][32 * 3 + 5] == 305.0  # row-major: sample 3, channel 5
    assert batch["sequence_numbers"][:2] == [1000, 1001] and batch["stats"][:3] == [0, 1, 0]
    assert batch["lsl_timestamps"][2] == 1.0
    slots.deliver_eeg(0)
    assert wait_until(lambda: len(got) == 2)
    assert (got[1]["rows"], got[1]["cols"], got[1]["channels"]) == (0, 0, [])


def test_imu_rows_and_message_pairs_keep_order(slots):
    rows, messages = [], []
    slots.set_imu_data_callback(rows.append)
    slots.set_msg_resp_callback(lambda device, text: messages.append((device, text)))
    slots.send_imu([[1.0, 2.0, 3.0, 4.0], [2.0]])
    for i in range(50):
        slots.send_message("dev-1", f'{{"n":{i}}}')
    slots.send_message("dev-2", "")
    assert wait_until(lambda: len(messages) == 51 and rows)
    assert rows == [[[1.0, 2.0, 3.0, 4.0], [2.0]]]
    assert messages[:2] == [("dev-1", '{"n":0}'), ("dev-1", '{"n":1}')] and messages[-1] == ("dev-2", "")


def test_raising_callback_is_logged_and_delivery_goes_on(slots, caplog):
    seen = []

    def flaky(device, text):
        seen.append(text)
        if text == "bad":
            raise ValueError("callback broke")

    caplog.set_level(logging.ERROR, logger="quelt_sdk.python.callback")
    slots.set_msg_resp_callback(flaky)
    for text in ("ok-1", "bad", "ok-2"):
        slots.send_message("dev", text)
    assert wait_until(lambda: len(seen) == 3)
    assert wait_until(lambda: any("Error calling message response callback: " in r.getMessage() for r in caplog.records))
    record = next(r for r in caplog.records if "Error calling message response callback" in r.getMessage())
    assert record.name == "quelt_sdk.python.callback" and record.levelno == logging.ERROR
    assert "ValueError" in record.getMessage() and "callback broke" in record.getMessage()

    slots.set_eeg_data_callback(5)  # not callable: TypeError, logged per batch
    slots.deliver_eeg(1)
    assert wait_until(lambda: any("Error calling EEG data callback: " in r.getMessage() and "TypeError" in r.getMessage()
                                  for r in caplog.records))


def test_callback_may_replace_its_own_slot(slots):
    calls = []

    def second(device, text):
        calls.append(("second", text))

    def first(device, text):
        calls.append(("first", text))
        slots.set_msg_resp_callback(second)

    slots.set_msg_resp_callback(first)
    slots.send_message("d", "1")
    slots.send_message("d", "2")
    assert wait_until(lambda: len(calls) == 2)
    assert calls == [("first", "1"), ("second", "2")]


def test_replaced_callable_is_released(slots):
    class Callback:
        def __call__(self, *args):
            pass

    callback = Callback()
    ref = weakref.ref(callback)
    slots.set_imu_data_callback(callback)
    del callback
    gc.collect()
    assert ref() is not None
    slots.set_imu_data_callback(None)
    gc.collect()
    assert ref() is None


def test_impedance_callback_runs_on_the_calling_thread_and_drops_errors(slots, caplog):
    got = []
    slots.set_imp_data_callback(lambda chip, values: got.append((chip, values, threading.get_ident())))
    slots.call_impedance(3)
    assert got[0][0] == 3 and len(got[0][1]) == 32 and got[0][1][4] == 2.0
    assert got[0][2] == threading.get_ident()

    def broken(chip, values):
        raise RuntimeError("dropped silently")
    caplog.set_level(logging.DEBUG)
    slots.set_imp_data_callback(broken)
    slots.call_impedance(1)
    assert not [r for r in caplog.records if "dropped silently" in r.getMessage()]
