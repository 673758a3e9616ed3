"""PyTcpClient and the link operations both client classes share, against the headset simulator on loopback;
PyTcpStream through the test hooks."""

import asyncio
import contextlib
import fcntl
import logging
import socket
import termios
import threading

import pytest

from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import HeadsetSimulator, frame_helper as fh

from tcp_support import Records, free_port, parser, wait_for

CLIENT_CLASSES = [sdk.PyTcpClient, sdk.QueltClient]


@pytest.mark.parametrize("cls", CLIENT_CLASSES)
@pytest.mark.parametrize("addr", ["localhost", "", " 127.0.0.1", "127.0.0.1 ", "127.0.0.1:80", "[::1]",
                                  "256.0.0.1", "1.2.3", "::1%no-such-interface-x", "fe80::1%", "a\0b"])
def test_an_address_that_is_no_ip_literal_is_refused_with_value_error(cls, addr):
    with pytest.raises(ValueError) as refused:
        cls(addr, 8080)
    assert str(refused.value) == f"invalid IP address: '{addr}'"


@pytest.mark.parametrize("cls", CLIENT_CLASSES)
def test_construction_conversions_and_what_is_accepted(cls):
    for addr in ("192.0.2.1", "::1", "fe80::1%lo", "::ffff:127.0.0.1"):
        cls(addr, 0)
        cls(addr=addr, port=65535)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        cls("127.0.0.1", 70000)
    with pytest.raises(TypeError, match="^argument 'addr': 'int' object is not an instance of 'str'$"):
        cls(5, 1)
    with pytest.raises(TypeError, match="^argument 'port': "):
        cls("127.0.0.1", "80")
    with pytest.raises(TypeError, match=rf"^{cls.__name__}.__new__\(\) missing 1 required positional argument: 'port'$"):
        cls("127.0.0.1")
    assert cls.__text_signature__ == "(addr, port)"
    assert cls.__module__ == "quelt_sdk._quelt_sdk"


@pytest.mark.parametrize("cls", CLIENT_CLASSES)
def test_a_client_that_never_connected(cls):
    client = cls("192.0.2.1", 8080)
    assert client.disconnect_tcp_blocking() is None

    async def scenario():
        with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: No active connection$"):
            await client.send_command(1, b"\0")
        assert await client.disconnect_tcp() == ()
    asyncio.run(scenario())
    with pytest.raises(OverflowError):
        client.send_command(-1, b"")
    with pytest.raises(TypeError, match="^argument 'data': Can't extract `str` to `Vec`$"):
        client.send_command(1, "abc")
    with pytest.raises(TypeError, match="^argument 'py_parser': 'str' object is not an instance of 'MessageParser'$"):
        client.start_data_stream("parser")
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        client.disconnect_tcp()


@pytest.mark.parametrize("cls, method", [(sdk.PyTcpClient, "start_data_stream"),
                                         (sdk.QueltClient, "start_data_stream"), (sdk.QueltClient, "start_stream")])
def test_a_stream_start_borrows_the_parser_exclusively(cls, method):
    """Inside its own receive_data (here from the impedance callback that receive_data runs) a parser is
    borrowed: a stream start refuses it with "Already borrowed" and gets through once the feed is over."""
    client = cls("127.0.0.1", free_port())
    start = getattr(client, method)
    p = parser()
    outcomes = []

    def on_impedance(chip, values):
        if outcomes:
            return
        try:
            start(p)
            outcomes.append("accepted")
        except RuntimeError as error:
            outcomes.append(str(error))

    sdk.set_imp_data_callback(on_impedance)
    sdk.set_cfg(250, 100, 1)  # one lead-off sample completes a window
    try:
        # One sample for each chip: the window of whichever chip is measured completes.
        p.receive_data(b"".join(fh.eeg_frame([n], lead_off_chip=n + 1) for n in range(4)))
    finally:
        sdk.set_imp_data_callback(None)
        sdk.set_cfg(250, 100, 250)
    assert outcomes == ["Already borrowed"]
    # The borrow ended with the feed: the call now gets as far as looking for the caller's event loop.
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        start(p)


@pytest.mark.parametrize("cls", CLIENT_CLASSES)
def test_a_refused_port_fails_the_connect_and_leaves_the_client_usable(cls):
    client = cls("127.0.0.1", free_port())

    async def scenario():
        with pytest.raises(RuntimeError, match="^Failed to connect to TCP server: Connection refused$"):
            await client.start_data_stream(parser())
        # The client's lock was let go: the next command fails at once instead of waiting.
        with pytest.raises(RuntimeError, match="No active connection"):
            await asyncio.wait_for(client.send_command(3, b"\1"), 2)
        await client.disconnect_tcp()
    asyncio.run(scenario())


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_send_command_writes_the_bytes_unchanged_and_restarts_after_disconnect(host):
    async def scenario():
        async with HeadsetSimulator(host=host) as sim:
            client = sdk.PyTcpClient(host, sim.port)
            try:
                first, second = parser("a"), parser("b")
                messages = []
                sdk.set_msg_resp_callback(lambda device, text: messages.append(device))
                assert await client.start_data_stream(first) == ()
                assert await client.start_data_stream(second) == ()  # same connection, new parser copy
                frame = fh.app_main_frame(55, hw_info_req={"value": True})
                assert await client.send_command(7, list(frame)) == 7
                got = await sim.wait_for_command("hw_info_req")
                assert got[0].raw == frame and got[0].msg_id == 55 and len(sim.sessions) == 1
                # Only the copy of the second parser is fed: its device id reaches the message callback.
                await wait_for(lambda: messages, what="the battery answer")
                assert set(messages) == {"b"}

                assert await client.disconnect_tcp() == ()
                assert await sim.wait_for_disconnect(sim.sessions[0]) == "peer_closed"
                with pytest.raises(RuntimeError, match="No active connection"):
                    await client.send_command(8, frame)
                await client.start_data_stream(first)
                await client.send_command(9, bytearray(frame))
                await sim.wait_for_command("hw_info_req", count=2)
                assert len(sim.sessions) == 2 and sim.sessions[1].open
            finally:
                sdk.set_msg_resp_callback(None)
                await client.disconnect_tcp()
    asyncio.run(asyncio.wait_for(scenario(), 20))


class DeafPeer:
    """A headset on 127.0.0.1 that accepts one connection and never reads from it: with its tiny receive
    buffer, a large write to it fills both sides and then waits for ever."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the accepted socket inherits it
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.connection = None

    def accept(self):
        self.listener.settimeout(5)
        self.connection, _ = self.listener.accept()

    def queued(self):
        """Bytes that arrived and were never read."""
        return int.from_bytes(fcntl.ioctl(self.connection, termios.FIONREAD, b"\0\0\0\0"), "little")

    def close(self):
        for s in (self.connection, self.listener):
            if s is not None:
                s.close()


def blocking_disconnect_within(client, limit):
    """Whether disconnect_tcp_blocking returned within `limit` seconds. It runs on a daemon thread, so that
    one that never returns fails the test instead of hanging it."""
    returned = []
    thread = threading.Thread(target=lambda: returned.append(client.disconnect_tcp_blocking()), daemon=True)
    thread.start()
    thread.join(limit)
    return returned == [None]


@pytest.mark.parametrize("cls", CLIENT_CLASSES)
@pytest.mark.parametrize("form", ["awaitable", "blocking"])
def test_a_disconnect_ends_a_write_stuck_on_a_peer_that_never_reads(cls, form):
    """A 16 MiB command to a headset that stopped reading holds the client's lock in its write; the disconnect
    ends it with the send error instead of waiting behind it, and so does the command queued after it."""
    async def scenario():
        peer = DeafPeer()
        client = cls("127.0.0.1", peer.port)
        try:
            await client.start_data_stream(parser())
            peer.accept()
            stuck = asyncio.ensure_future(client.send_command(1, bytes(16 << 20)))
            behind = asyncio.ensure_future(client.send_command(2, b"\1"))
            await wait_for(lambda: peer.queued() > 0, what="the large write under way")
            if form == "awaitable":
                await asyncio.wait_for(client.disconnect_tcp(), 5)
            else:
                assert blocking_disconnect_within(client, 5)
            for command in (stuck, behind):
                with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: Broken pipe$"):
                    await asyncio.wait_for(command, 5)
            with pytest.raises(RuntimeError, match="No active connection"):
                await client.send_command(3, b"\1")
        finally:
            peer.close()  # a write still stuck (a failed test) ends with the connection
            with contextlib.suppress(RuntimeError):  # the reset may fail the shutdown: the test's failure shows
                await asyncio.wait_for(client.disconnect_tcp(), 5)
    asyncio.run(asyncio.wait_for(scenario(), 30))


def test_tcp_stream_yields_chunks_until_its_channel_ends(hooks):
    with pytest.raises(TypeError):
        sdk.PyTcpStream()
    logging.getLogger("quelt_sdk.python.py_tcp_client").setLevel(logging.DEBUG)

    async def scenario():
        stream = hooks.tcp_stream_open()
        assert stream.__aiter__() is stream
        hooks.tcp_stream_send(b"\x01\x02")
        hooks.tcp_stream_send([3])
        assert await stream.__anext__() == b"\x01\x02"
        # Concurrent awaits are served one after the other, each chunk once.
        both = asyncio.gather(stream.__anext__(), stream.__anext__())
        await asyncio.sleep(0.05)
        hooks.tcp_stream_send(b"")
        assert sorted(await both) == [b"", b"\x03"]
        for i in range(6):  # a lagging reader loses the oldest chunks and goes on
            hooks.tcp_stream_send(bytes([i]))
        got = [await stream.__anext__() for _ in range(4)]
        assert got == [bytes([i]) for i in range(2, 6)]
        hooks.tcp_stream_send(b"last")
        hooks.tcp_stream_close()
        chunks = []
        with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
            async for chunk in stream:
                chunks.append(chunk)
        assert chunks == [b"last"]
    with Records() as records:
        asyncio.run(asyncio.wait_for(scenario(), 10))
    assert records.matching("Received data: [1, 2]", logging.DEBUG)
