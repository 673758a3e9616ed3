"""The awaitable bridge, through the test hooks' bodies."""

import asyncio
import contextvars
import threading
import time

import pytest


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


async def reached(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    return predicate()


def test_outcomes_resolve_on_the_callers_loop(hooks):
    async def scenario():
        loop = asyncio.get_running_loop()
        future = hooks.await_body("int", 7, 0.01)
        assert isinstance(future, asyncio.Future) and future.get_loop() is loop
        assert await future == 7
        assert await hooks.await_body("unit") == ()
        with pytest.raises(RuntimeError, match="^body failed as asked$"):
            await hooks.await_body("error")
        with pytest.raises(Exception) as fault:
            await hooks.await_body("fault")
        assert type(fault.value).__name__ == "AsyncPanicException"
        assert "body fault as asked" in str(fault.value)
        assert not isinstance(fault.value, RuntimeError)
    run(scenario())


def test_body_starts_without_being_awaited(hooks):
    async def scenario():
        finished_before = hooks.body_counts()[0]
        future = hooks.await_body("unit")
        assert await reached(lambda: hooks.body_counts()[0] > finished_before)
        await future
    run(scenario())


def test_cancelling_the_future_drops_the_body(hooks):
    async def scenario():
        finished, dropped = hooks.body_counts()
        future = hooks.await_body("int", 1, 30.0)
        await asyncio.sleep(0.05)
        future.cancel()
        await reached(lambda: hooks.body_counts()[1] > dropped)
        assert hooks.body_counts() == (finished, dropped + 1)  # destroyed, never finished
        with pytest.raises(asyncio.CancelledError):
            await future
    run(scenario())


def test_no_running_loop_is_refused_at_the_call(hooks):
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        hooks.await_body("unit")


def test_many_concurrent_awaitables_and_context_is_kept(hooks):
    marker = contextvars.ContextVar("marker")

    async def scenario():
        marker.set("kept")
        results = await asyncio.gather(*(hooks.await_body("int", i, 0.001 * (i % 5)) for i in range(200)))
        assert results == list(range(200))
        assert marker.get() == "kept"
    run(scenario())


def test_the_runtime_threads_that_deliver_outcomes_keep_their_python_thread_state(hooks):
    # A delivering thread runs the loop's thread-safe call; threading.local data lives in the Python thread
    # state, so it is found again exactly when the thread kept that state from its previous delivery.
    local = threading.local()
    deliveries = []  # (thread ident, whether the thread state was kept from before)

    class Watching(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, *args, **kwargs):
            if threading.current_thread() is not threading.main_thread():
                deliveries.append((threading.get_ident(), hasattr(local, "seen")))
                local.seen = True
            return super().call_soon_threadsafe(*args, **kwargs)

    async def scenario():
        for _ in range(100):
            assert await hooks.await_body("unit") == ()

    with asyncio.Runner(loop_factory=Watching) as runner:
        runner.run(asyncio.wait_for(scenario(), 20))
    assert len(deliveries) == 100
    threads = {ident for ident, _ in deliveries}
    fresh_states = [ident for ident, kept in deliveries if not kept]
    assert sorted(fresh_states) == sorted(threads)  # one thread state per thread, made at its first delivery


def test_a_kept_thread_state_lives_until_its_thread_exits(hooks):
    assert hooks.kept_thread_state_lifetime() == (True, False)


def test_outcome_for_a_closed_loop_is_dropped_quietly(fresh):
    out = fresh("""
        import asyncio, logging, threading, _quelt_test_hooks as hooks
        dropped = threading.Event()
        class Watch(logging.Handler):
            def emit(self, record):
                print(record.name, record.getMessage(), flush=True)
                dropped.set()
        logger = logging.getLogger("quelt_sdk.capi.awaitable")
        logger.addHandler(Watch())
        logger.setLevel(logging.DEBUG)
        loop = asyncio.new_event_loop()
        async def start():
            return hooks.await_body("int", 3, 0.2)
        future = loop.run_until_complete(start())
        loop.close()
        assert dropped.wait(20)
        print("alive")
    """)
    assert out.stdout.splitlines() == [
        "quelt_sdk.capi.awaitable awaitable outcome dropped: its event loop is closed", "alive"]
    assert out.stderr == ""
