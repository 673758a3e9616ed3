"""The simulated headset: an asyncio TCP server on the loopback interface.

Each connection is a `Session` with a reader task (cuts the client's frames, records them,
applies them to the shared `HeadsetState`, queues the answers) and a writer task, the only
one that writes: every tick it sends queued answers, then the data frames that are due, in
one write, with the misbehaviour chosen by the test applied on the way out.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import ipaddress
import itertools
import random
import socket
import struct
import time
from typing import Callable, Iterable, Mapping, Sequence

from google.protobuf import json_format

from . import afe
from .codec import FrameParser, corrupt_crc, decode_envelope, encode_envelope
from .device import HeadsetState
from .ota import OtaTarget
from .signals import SignalModel
from .streams import EegStream, ImuStream, OutFrame

ALLOWED_HOSTS = (ipaddress.ip_address("127.0.0.1"), ipaddress.ip_address("::1"))
READ_SIZE = 65536
POLL_S = 0.002


def check_host(host: str) -> str:
    """The host if it is 127.0.0.1 or ::1; anything else is refused."""
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        raise ValueError(f"the simulator binds 127.0.0.1 or ::1 only, not {host!r}") from None
    if address not in ALLOWED_HOSTS:
        raise ValueError(f"the simulator binds 127.0.0.1 or ::1 only, not {host!r}")
    return str(address)


@dataclasses.dataclass
class SimulatorOptions:
    host: str = "127.0.0.1"
    port: int = 0
    seed: int = 1
    # Settings in force before any command (human units; codes on the wire).
    eeg_rate_hz: int = 250
    eeg_gain: int = 6
    eeg_source: int = 1                 # EegSignalSource code: 1 NORMAL, 2 SHORTED, 3 MVDD, 4 TEST_SIGNAL
    samples_per_frame: int = 10         # EEG samples per EegData message, 1..10
    first_sequence: int = 0             # sample counter of the first EEG sample
    triggers: Mapping[int, int] = dataclasses.field(default_factory=dict)
    drop_sequences: Iterable[int] = ()
    impedance_kohm: Sequence[float] | None = None
    imu_rate_hz: int = 50
    imu_accel: bool = True
    imu_gyro: bool = True
    imu_mag: bool = True
    gyro_bias: Sequence[float] = (0.5, -1.25, 2.0)
    mag_hard_iron: Sequence[float] = (10.0, -20.0, 5.0)
    mag_radius: float = 40.0
    battery_level: int = 87
    model: str = "Quelt-32"
    sn: str = "QSIM0001"
    mac: bytes = b"\x02\x00\x51\x00\x00\x01"
    hw_version: str = "1.0"
    fw_version: str = "1.0.2-sim"
    prebuffer_s: float = 0.25           # EEG encoded this far ahead of its due time
    tick_s: float = 0.01                # writer period: frames due meanwhile go in one write
    sent_log_limit: int = 1_000_000

    def validate(self) -> None:
        self.host = check_host(self.host)
        if self.eeg_rate_hz not in afe.CODE_BY_RATE:
            raise ValueError(f"eeg_rate_hz must be one of {sorted(afe.CODE_BY_RATE)}")
        if self.eeg_gain not in afe.GAIN_BY_CODE.values():
            raise ValueError(f"eeg_gain must be one of {sorted(afe.GAIN_BY_CODE.values())}")
        if self.imu_rate_hz not in afe.CODE_BY_IMU_RATE:
            raise ValueError(f"imu_rate_hz must be one of {sorted(afe.CODE_BY_IMU_RATE)}")
        if not 1 <= self.samples_per_frame <= 10:
            raise ValueError("samples_per_frame must be 1..10")


@dataclasses.dataclass
class ReceivedCommand:
    """One frame the client sent, decoded with the simulator's own schema."""
    time: float                 # time.monotonic() when the read that completed it returned
    session: int                # connection number, from 1
    read_no: int                # number of that read within the session, from 1
    source: int
    destination: int
    kind: str                   # "AppMain" or "AppBle" (or "BleApp"/"MainApp" if a client sends those)
    message: object             # the protobuf envelope
    raw: bytes                  # the whole frame

    @property
    def msg_id(self) -> int:
        return self.message.msg_id

    @property
    def name(self) -> str:
        return command_name(self.kind, self.message)

    def as_dict(self) -> dict:
        """The envelope as protobuf JSON (lowerCamelCase keys, enum names)."""
        return json_format.MessageToDict(self.message)


def command_name(kind: str, msg) -> str:
    """A short name for the command shapes the client sends; "other" for anything else."""
    if kind == "AppBle":
        for field, name in (("wifi_config", "set_wifi_config"), ("device_info", "set_ble_device_info"),
                            ("wifi_config_req", "wifi_config_req"), ("wifi_status_req", "wifi_status_req"),
                            ("device_info_req", "ble_device_info_req"), ("ota_cfg", "ota")):
            if msg.HasField(field):
                return name
        return "other"
    if kind != "AppMain":
        return "other"
    if msg.HasField("eeg"):
        eeg = msg.eeg
        if eeg.HasField("lead_off"):
            return "leadoff_start" if eeg.HasField("enable") and eeg.enable.value else "leadoff_config"
        if eeg.HasField("config"):
            return "eeg_config"
        if eeg.HasField("config_req") or eeg.HasField("lead_off_req") or eeg.HasField("mode_req"):
            return "eeg_query"
        if eeg.HasField("enable"):
            return "eeg_start" if eeg.enable.value else "eeg_stop"
        return "other"
    if msg.HasField("imu"):
        imu = msg.imu
        if imu.HasField("config"):
            if imu.config.HasField("correction"):
                return "imu_correction"
            if imu.HasField("enable"):
                return "imu_sensor_output"   # raw or calibrated output of a sensor, and start
            return "imu_config"
        if imu.HasField("config_req"):
            return "imu_query"
        if imu.HasField("enable"):
            return "imu_start" if imu.enable.value else "imu_stop"
        return "other"
    if msg.HasField("device_info_req"):
        return "device_info_req"
    if msg.HasField("hw_info_req"):
        return "hw_info_req"
    if msg.HasField("ota_cfg"):
        return "ota"
    return "other"


@dataclasses.dataclass
class SentFrame:
    """A data frame handed to the socket."""
    time: float                 # time.monotonic() right after the write that carried it
    session: int
    kind: str                   # "eeg" or "imu"
    seqs: tuple                 # EEG sample counters (or the IMU sample number)
    lead_off_chip: int
    corrupted: bool


class Session:
    """One client connection. Runs on the simulator's loop; never touched from other threads."""

    def __init__(self, sim: "HeadsetSimulator", number: int, reader: asyncio.StreamReader,
                 writer: asyncio.StreamWriter) -> None:
        self.sim = sim
        self.number = number
        self.reader = reader
        self.writer = writer
        self.parser = FrameParser()
        self.peer = writer.get_extra_info("peername")
        self.connected_at = time.monotonic()
        self.closed_at: float | None = None
        self.close_reason: str | None = None
        self.read_count = 0
        self.eeg: EegStream | None = None
        self.imu: ImuStream | None = None
        self._pending: list[bytes] = []
        # Called with time.perf_counter() right after the write that carries the pending bytes.
        self._on_written: list[Callable[[float], None]] = []
        self._wake = asyncio.Event()
        self._chunks = None
        self._tasks: list[asyncio.Task] = []
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @property
    def open(self) -> bool:
        return self.close_reason is None

    def start(self) -> None:
        self._tasks = [asyncio.create_task(self._read_loop()), asyncio.create_task(self._write_loop())]

    # -- receiving ----------------------------------------------------------------------

    async def _read_loop(self) -> None:
        reason = "peer_closed"
        try:
            while True:
                data = await self.reader.read(READ_SIZE)
                if not data:
                    break
                now, read_at = time.monotonic(), time.perf_counter()
                self.read_count += 1
                for frame in self.parser.feed(data):
                    self._on_frame(frame, now, read_at)
        except (ConnectionResetError, BrokenPipeError):
            reason = "reset_by_peer"
        except asyncio.CancelledError:
            reason = self.close_reason or "cancelled"
        except Exception as error:  # a simulator fault: end the connection, keep it for the test
            self.sim.errors.append((time.monotonic(), self.number, repr(error)))
            reason = "simulator_error"
        self._end(reason)

    def _on_frame(self, frame, now: float, read_at: float) -> None:
        sim = self.sim
        try:
            kind, msg = decode_envelope(frame.source, frame.destination, frame.payload)
        except Exception as error:  # a client bug is recorded for the test, never fatal here
            sim.bad_frames.append((now, self.number, frame.raw, str(error)))
            return
        sim.commands.append(ReceivedCommand(time=now, session=self.number, read_no=self.read_count,
                                            source=frame.source, destination=frame.destination,
                                            kind=kind, message=msg, raw=frame.raw))
        outcome = sim.state.apply(kind, msg)
        if kind == "AppMain" and msg.HasField("ota_cfg"):
            sim.ota_session = self
            sim.ota.handle(msg.msg_id, msg.ota_cfg, self._send_later, self.close, read_at)
        for reply in outcome.replies:
            self.queue_bytes(encode_envelope(reply))
        loop_now = asyncio.get_running_loop().time()
        if outcome.eeg_enable is False:
            self.stop_eeg()
        elif outcome.eeg_enable is True or (outcome.eeg_changed and self.eeg is not None):
            self.start_eeg(loop_now)
        if outcome.imu_enable is False:
            self.stop_imu()
        elif outcome.imu_enable is True or (outcome.imu_rate_changed and self.imu is not None):
            self.start_imu(loop_now)

    # -- streams ------------------------------------------------------------------------

    def start_eeg(self, now: float) -> None:
        self.stop_eeg()
        self.eeg = EegStream(self.sim, self.sim.state.stream_settings(), self.sim.eeg_next_seq, now)
        self.eeg.fill(now + self.sim.options.prebuffer_s)
        # A long prebuffer takes a while to encode: the stream starts when it is ready,
        # instead of bursting the frames that fell due meanwhile.
        self.eeg.rebase(asyncio.get_running_loop().time())
        self._wake.set()

    def stop_eeg(self) -> None:
        if self.eeg is not None:
            self.sim.eeg_next_seq = self.eeg.next_unsent_seq()
            self.eeg = None

    def start_imu(self, now: float) -> None:
        self.stop_imu()
        self.imu = ImuStream(self.sim, self.sim.imu_next_seq, now)

    def stop_imu(self) -> None:
        if self.imu is not None:
            self.sim.imu_next_seq = self.imu.next_unsent_seq()
            self.imu = None

    def rebase(self, now: float) -> None:
        for stream in (self.eeg, self.imu):
            if stream is not None:
                stream.rebase(now)

    # -- sending ------------------------------------------------------------------------

    def queue_bytes(self, data: bytes, on_written: Callable[[float], None] | None = None) -> None:
        """Bytes to send ahead of the next data frames (answers, raw injections); `on_written`
        gets the time.perf_counter() of the end of the write that carries them."""
        if self.sim.silent:
            return
        self._pending.append(data)
        if on_written is not None:
            self._on_written.append(on_written)
        self._wake.set()

    def _send_later(self, reply, delay_s: float, on_sent: Callable[[], None],
                    on_written: Callable[[float], None] | None = None) -> None:
        """An answer queued `delay_s` from now (at once when 0), unless the link ended meanwhile."""
        def queue() -> None:
            if self.open:
                self.queue_bytes(encode_envelope(reply), on_written)
                on_sent()
        if delay_s > 0:
            asyncio.get_running_loop().call_later(delay_s, queue)
        else:
            queue()

    async def _write_loop(self) -> None:
        loop = asyncio.get_running_loop()
        sim = self.sim
        try:
            while self.open:
                self._wake.clear()
                now = loop.time()
                parts: list[bytes] = []
                sent: list[tuple[OutFrame, bool]] = []
                written: list[Callable[[float], None]] = []
                if sim.silent:
                    self._pending.clear()
                    self._on_written.clear()
                else:
                    parts.extend(self._pending)
                    self._pending.clear()
                    written, self._on_written = self._on_written, []
                    frames = []
                    for stream in (self.eeg, self.imu):
                        if stream is not None:
                            frames.extend(stream.pop_due(now))
                    frames.sort(key=lambda f: f.due)
                    for frame in frames:
                        if frame.data:
                            data, corrupted = sim._outgoing(frame, parts)
                            parts.append(data)
                            sent.append((frame, corrupted))
                if parts:
                    await self._write(b"".join(parts))
                    t, written_at = time.monotonic(), time.perf_counter()
                    sim._note_sent(self.number, sent, t)
                    for note in written:
                        note(written_at)
                if self.eeg is not None:
                    self.eeg.fill(loop.time() + sim.options.prebuffer_s)
                timer = loop.call_at(now + sim.options.tick_s, self._wake.set)
                await self._wake.wait()
                timer.cancel()
        except (ConnectionError, OSError):
            self._end("reset_by_peer")
        except asyncio.CancelledError:
            pass
        except Exception as error:
            self.sim.errors.append((time.monotonic(), self.number, repr(error)))
            self._end("simulator_error")

    async def _write(self, blob: bytes) -> None:
        sim = self.sim
        transport = self.writer.transport
        if transport.is_closing():
            raise ConnectionResetError("transport closing")
        if sim.chunk_sizes:
            if self._chunks is None:
                self._chunks = itertools.cycle(sim.chunk_sizes)
            pos = 0
            while pos < len(blob):
                size = next(self._chunks)
                transport.write(blob[pos:pos + size])
                pos += size
                if sim.chunk_delay_s > 0 and pos < len(blob):
                    await self.writer.drain()
                    await asyncio.sleep(sim.chunk_delay_s)
        else:
            transport.write(blob)
        sim.bytes_sent += len(blob)
        await self.writer.drain()

    # -- ending -------------------------------------------------------------------------

    def close(self) -> None:
        """Orderly close (FIN) after what is already written."""
        self._end("closed_by_simulator")

    def reset(self) -> None:
        """Abortive close: SO_LINGER 0 makes the kernel send RST."""
        if self.open:
            sock = self.writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.writer.transport.abort()
            self._end("reset_by_simulator")

    def _end(self, reason: str) -> None:
        if not self.open:
            return
        self.close_reason = reason
        self.closed_at = time.monotonic()
        self.stop_eeg()
        self.stop_imu()
        if self.sim.ota_session is self:
            self.sim.ota.stop()
        self._wake.set()
        current = asyncio.current_task()
        for task in self._tasks:
            if task is not current:
                task.cancel()
        if not self.writer.transport.is_closing():
            self.writer.close()


class HeadsetSimulator:
    """A headset on 127.0.0.1 or ::1. Create, `await start()`, point a client at `port`,
    `await stop()`. All methods run on the loop that started it (see SimulatorThread for
    running it on a thread of its own)."""

    def __init__(self, options: SimulatorOptions | None = None, **overrides) -> None:
        options = dataclasses.replace(options or SimulatorOptions(), **overrides)
        options.validate()
        self.options = options
        self.signal = SignalModel(options.seed, triggers=options.triggers,
                                  impedance_kohm=options.impedance_kohm, gyro_bias=options.gyro_bias,
                                  mag_hard_iron=options.mag_hard_iron, mag_radius=options.mag_radius)
        self.state = HeadsetState(eeg_rate_code=afe.CODE_BY_RATE[options.eeg_rate_hz],
                                  eeg_gain_code=_gain_code(options.eeg_gain),
                                  eeg_source_code=options.eeg_source,
                                  imu_rate_code=afe.CODE_BY_IMU_RATE[options.imu_rate_hz],
                                  battery_level=options.battery_level, model=options.model,
                                  sn=options.sn, mac=options.mac, hw_version=options.hw_version,
                                  fw_version=options.fw_version)
        self.imu_present = {"accel": options.imu_accel, "gyro": options.imu_gyro, "mag": options.imu_mag}
        self.eeg_next_seq = options.first_sequence & 0xFFFFFFFF
        self.imu_next_seq = 0
        self.dropped_sequences: set[int] = set(options.drop_sequences)
        self.modification_version = 0
        # The firmware update in MCU mode (see ota.py), driven by the session that started it.
        self.ota = OtaTarget()
        self.ota_session: Session | None = None
        # Records.
        self.commands: list[ReceivedCommand] = []
        self.bad_frames: list[tuple] = []          # (time, session, raw frame, error text)
        self.errors: list[tuple] = []              # (time, session, repr): faults of the simulator itself
        self.sent: collections.deque[SentFrame] = collections.deque(maxlen=options.sent_log_limit)
        self.sessions: list[Session] = []
        self.bytes_sent = 0
        self.eeg_frames_sent = 0
        self.eeg_samples_sent = 0
        self.imu_frames_sent = 0
        self.corrupted_frames = 0
        self.garbage_bytes_sent = 0
        # Misbehaviour.
        self.silent = False
        self.garbage_every = 0
        self.garbage_data: bytes | None = None
        self.garbage_size = 7
        self.corrupt_seqs: set[int] = set()
        self.corrupt_next = 0
        self.chunk_sizes: tuple[int, ...] | None = None
        self.chunk_delay_s = 0.0
        self._rng = random.Random(options.seed ^ 0x5A5A)
        self._data_frames = 0
        self._server: asyncio.AbstractServer | None = None
        self.host = options.host
        self.port = options.port

    # -- lifecycle ----------------------------------------------------------------------

    async def start(self) -> tuple[str, int]:
        self._server = await asyncio.start_server(self._on_connect, self.options.host, self.options.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self.host, self.port

    async def stop(self) -> None:
        if self._server is not None:
            self._server.close()
        for session in self.sessions:
            session.close()
        tasks = [t for s in self.sessions for t in s._tasks]
        if tasks:
            await asyncio.wait(tasks, timeout=2.0)
        if self._server is not None:
            await asyncio.wait_for(self._server.wait_closed(), 2.0)
            self._server = None

    async def __aenter__(self) -> "HeadsetSimulator":
        await self.start()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.stop()

    @property
    def address(self) -> tuple[str, int]:
        return self.host, self.port

    async def _on_connect(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        session = Session(self, len(self.sessions) + 1, reader, writer)
        self.sessions.append(session)
        session.start()

    @property
    def session(self) -> Session | None:
        """The newest connection, if any."""
        return self.sessions[-1] if self.sessions else None

    def open_sessions(self) -> list[Session]:
        return [s for s in self.sessions if s.open]

    # -- records and expectations -------------------------------------------------------

    def commands_named(self, *names: str) -> list[ReceivedCommand]:
        return [c for c in self.commands if c.name in names]

    def sent_eeg(self) -> list[SentFrame]:
        return [f for f in self.sent if f.kind == "eeg"]

    def sent_eeg_sequences(self, *, include_corrupted: bool = False) -> list[int]:
        """Counters of the EEG samples sent, in order (those in corrupted frames left out)."""
        return [s for f in self.sent if f.kind == "eeg" and (include_corrupted or not f.corrupted)
                for s in f.seqs]

    @property
    def stats(self) -> dict:
        return {"connections": len(self.sessions), "commands": len(self.commands),
                "bad_frames": len(self.bad_frames), "bytes_sent": self.bytes_sent,
                "errors": len(self.errors), "eeg_frames_sent": self.eeg_frames_sent, "eeg_samples_sent": self.eeg_samples_sent,
                "imu_frames_sent": self.imu_frames_sent, "corrupted_frames": self.corrupted_frames,
                "garbage_bytes_sent": self.garbage_bytes_sent,
                "client_crc_errors": sum(s.parser.crc_errors for s in self.sessions),
                "client_skipped_bytes": sum(s.parser.skipped_bytes for s in self.sessions)}

    def expected_eeg(self, seqs, *, decode_gain_code: int | None = None):
        """float32 microvolts (len(seqs), 32) that the samples with these counters carry in
        the current mode and settings, decoded with the gain they were sent with unless
        `decode_gain_code` says otherwise."""
        s = self.state.stream_settings()
        return self.signal.expected_eeg(seqs, s["fs"], s["gain_code"], s["source_code"], s["leadoff"],
                                        decode_gain_code)

    def expected_impedance_kohm(self) -> list[float]:
        return list(self.signal.impedance_kohm)

    # -- waiting (bounded) --------------------------------------------------------------

    async def wait_until(self, predicate: Callable[[], object], timeout: float = 5.0, what: str = "condition"):
        deadline = time.monotonic() + timeout
        while True:
            result = predicate()
            if result:
                return result
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{what} not reached within {timeout} s")
            await asyncio.sleep(POLL_S)

    async def wait_for_connection(self, count: int = 1, timeout: float = 5.0) -> Session:
        await self.wait_until(lambda: len(self.sessions) >= count, timeout, f"{count} connection(s)")
        return self.sessions[count - 1]

    async def wait_for_command(self, name: str | Callable[[ReceivedCommand], bool] | None = None, *,
                               count: int = 1, timeout: float = 5.0) -> list[ReceivedCommand]:
        """The first `count` recorded commands matching `name` (a command_name, or a predicate)."""
        match = (lambda c: True) if name is None else name if callable(name) else (lambda c: c.name == name)

        def found():
            hits = [c for c in self.commands if match(c)]
            return hits[:count] if len(hits) >= count else None
        return await self.wait_until(found, timeout, f"{count} command(s) {name!r}")

    async def wait_for_eeg_samples(self, count: int, timeout: float = 5.0) -> None:
        await self.wait_until(lambda: self.eeg_samples_sent >= count, timeout, f"{count} EEG samples sent")

    async def wait_for_disconnect(self, session: Session | None = None, timeout: float = 5.0) -> str:
        target = session or self.session
        await self.wait_until(lambda: target is not None and not target.open, timeout, "disconnect")
        return target.close_reason

    # -- sample content controls --------------------------------------------------------

    def drop_sequences(self, seqs: Iterable[int]) -> None:
        """Never send the EEG samples with these counters (the counter still advances)."""
        self.dropped_sequences.update(int(s) & 0xFFFFFFFF for s in seqs)
        self.modification_version += 1

    def set_triggers(self, triggers: Mapping[int, int]) -> None:
        """Replace the trigger map (status word from counter k on; see SignalModel.stat)."""
        self.signal.set_triggers(triggers)
        self.modification_version += 1

    def set_battery_level(self, level: int) -> None:
        self.state.battery_level = level

    # -- misbehaviour -------------------------------------------------------------------

    def inject_garbage(self, every: int = 1, size: int = 7, data: bytes | None = None) -> None:
        """Put garbage before every `every`-th data frame from now on (0 stops it). The
        default garbage is `size` seeded random bytes without 'H', so it never holds a
        header prefix."""
        self.garbage_every = every
        self.garbage_size = size
        self.garbage_data = data

    def send_raw(self, data: bytes) -> None:
        """Bytes written on every open connection ahead of the next data frames."""
        for session in self.open_sessions():
            session.queue_bytes(data)

    def corrupt_crc(self, seqs: Iterable[int] = (), next_frames: int = 0) -> None:
        """Send a wrong CRC on the EEG frame(s) whose counters include any of `seqs` (each
        counter once), and on the next `next_frames` data frames of any kind."""
        self.corrupt_seqs.update(int(s) & 0xFFFFFFFF for s in seqs)
        self.corrupt_next += next_frames

    def set_chunking(self, sizes: int | Sequence[int] | None, delay_s: float = 0.0) -> None:
        """Cut every write into pieces of these sizes (cycled across writes, so frame
        boundaries fall anywhere), `delay_s` apart so that they arrive as separate reads.
        None writes whole again."""
        if sizes is None:
            self.chunk_sizes = None
        else:
            sizes = (sizes,) if isinstance(sizes, int) else tuple(sizes)
            if not sizes or min(sizes) < 1:
                raise ValueError("chunk sizes must be positive")
            self.chunk_sizes = sizes
        self.chunk_delay_s = delay_s
        for session in self.sessions:
            session._chunks = None

    def expect_ota_image(self, image: bytes | str) -> OtaTarget:
        """The firmware image (bytes, or the path of the file) that a client's update must
        deliver; returns `sim.ota`, whose options and records belong to the update."""
        if isinstance(image, str):
            with open(image, "rb") as file:
                image = file.read()
        self.ota.expect_image(image)
        return self.ota

    def silence(self) -> None:
        """Send nothing (no data, no answers; new connections too) and keep connections
        open. Commands are still received and applied."""
        self.silent = True

    def resume(self) -> None:
        """End silence; streams go on from the first unsent sample, due from now."""
        if self.silent:
            self.silent = False
            now = asyncio.get_running_loop().time()
            for session in self.open_sessions():
                session.rebase(now)

    def close_connections(self) -> None:
        """Close every open connection in order (FIN); the server keeps listening."""
        for session in self.open_sessions():
            session.close()

    def reset_connections(self) -> None:
        """Reset every open connection (RST via SO_LINGER 0); the server keeps listening."""
        for session in self.open_sessions():
            session.reset()

    # -- used by sessions ---------------------------------------------------------------

    def _garbage(self) -> bytes:
        if self.garbage_data is not None:
            return self.garbage_data
        return bytes(b if b != 0x48 else 0x00 for b in self._rng.randbytes(self.garbage_size))

    def _outgoing(self, frame: OutFrame, parts: list[bytes]) -> tuple[bytes, bool]:
        """The bytes of a data frame as sent; garbage, if due, is appended to `parts` first."""
        self._data_frames += 1
        if self.garbage_every and self._data_frames % self.garbage_every == 0:
            garbage = self._garbage()
            parts.append(garbage)
            self.garbage_bytes_sent += len(garbage)
        corrupt = False
        if self.corrupt_next > 0:
            self.corrupt_next -= 1
            corrupt = True
        if frame.kind == "eeg" and self.corrupt_seqs:
            spf = self.options.samples_per_frame
            hit = {(frame.first_seq + i) & 0xFFFFFFFF for i in range(spf)} & self.corrupt_seqs
            if hit:
                self.corrupt_seqs -= hit
                corrupt = True
        if corrupt:
            self.corrupted_frames += 1
            return corrupt_crc(frame.data), True
        return frame.data, False

    def _note_sent(self, session: int, sent: list[tuple[OutFrame, bool]], t: float) -> None:
        for frame, corrupted in sent:
            self.sent.append(SentFrame(time=t, session=session, kind=frame.kind, seqs=frame.seqs,
                                       lead_off_chip=frame.lead_off_chip, corrupted=corrupted))
            if frame.kind == "eeg":
                self.eeg_frames_sent += 1
                self.eeg_samples_sent += len(frame.seqs)
            else:
                self.imu_frames_sent += 1


def _gain_code(gain: int) -> int:
    for code, value in afe.GAIN_BY_CODE.items():
        if value == gain:
            return code
    raise ValueError(f"no gain {gain}")
