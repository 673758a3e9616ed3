"""The BLE module's side of a firmware update in BLE mode, for the fake BlueZ: the headset pulls the image.

The host writes its frames to the write characteristic in pieces of at most MTU - 3 bytes; the device
joins the pieces into frames (`AppBle { ota_cfg }`). The start request (`ota_cfg { cmd OTA_START, file_size,
file_md5, file_sha256 }`) is checked against the image the test gave; then the device asks for the image
piece by piece with notifications on its data-notify characteristic (`BleApp { ota_resp { DOWNLOADING,
offset } }`, cut into MTU - 3 byte notifications as a real link carries them), checks every chunk (180 bytes,
the last shorter, `finished` only on the last), reports DOWNLOAD_FINISHED (or, on request, DOWNLOADING at the
image size) and answers the reboot request with REBOOTING and, a moment later, REBOOTED. Everything is
recorded for the test. Misbehaviour is not offered: the TCP road tests it; here the answers can only be made
slow.

The frame codec and the message classes are the headset simulator's (tools/headset_simulator), which never
imports the SDK. One `BleOtaTarget` per armed write characteristic, on the fake's loop only.
"""

from __future__ import annotations

import asyncio
import hashlib
import sys
import time
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

# The repository root, where the simulator's package lives; the fake runs as a script from tests/fakes.
_ROOT = str(Path(__file__).resolve().parents[2])
if _ROOT not in sys.path:
    sys.path.append(_ROOT)

from tools.headset_simulator import codec  # noqa: E402
from tools.headset_simulator.schema import pb  # noqa: E402

BLE_CHUNK_SIZE = 180
DEFAULT_REBOOT_S = 0.05
DOWNLOADING, DOWNLOAD_FINISHED, REBOOTING, REBOOTED = 1, 2, 3, 4


@dataclass
class StartRequest:
    time: float
    file_size: int
    file_md5: str
    file_sha256: str
    problems: tuple         # texts of the checks that failed; empty when the request is right


@dataclass
class Chunk:
    time: float
    offset: int
    length: int
    finished: bool
    wanted: bool            # the offset the device was asking for at the time
    problems: tuple


@dataclass
class Write:
    time: float
    size: int
    kind: str               # "command" (without response) or "request"


@dataclass
class Answer:
    time: float             # when it was handed to the notification queue
    state: int
    offset: int


class AnswerLine:
    """Answers leave in the order they were made, none before its due time, whatever their delays."""

    def __init__(self, notify: Callable[[list], None], spawn: Callable):
        self._notify = notify
        self._spawn = spawn
        self._queue: deque = deque()
        self._task: asyncio.Task | None = None

    def add(self, due: float, pieces: list, then: Callable[[], None]):
        self._queue.append((due, pieces, then))
        if self._task is None or self._task.done():
            self._task = self._spawn(self._run())

    async def _run(self):
        while self._queue:
            due, pieces, then = self._queue[0]
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            self._queue.popleft()
            self._notify(pieces)
            then()

    def cancel(self):
        self._queue.clear()
        if self._task is not None:
            self._task.cancel()


class BleOtaTarget:
    """The device's update, armed with the image it expects. `notify(pieces)` sends one answer's
    notifications; `on_write` takes every value written to the write characteristic."""

    def __init__(self, image: bytes, notify: Callable[[list], None], spawn: Callable, *, piece_size: int,
                 answer_delay_s: float = 0.0, reboot_s: float = DEFAULT_REBOOT_S, finish_by_offset: bool = False):
        self.image = bytes(image)
        self.md5 = hashlib.md5(self.image).hexdigest()
        self.sha256 = hashlib.sha256(self.image).hexdigest()
        self.piece_size = piece_size
        self.answer_delay_s = answer_delay_s
        self.reboot_s = reboot_s
        self.finish_by_offset = finish_by_offset
        # Records.
        self.phase = "idle"     # idle, downloading, finished, rebooting, rebooted
        self.start_requests: list[StartRequest] = []
        self.chunks: list[Chunk] = []
        self.writes: list[Write] = []
        self.answers: list[Answer] = []
        self.answer_bytes = bytearray()     # every notification byte queued, in order
        self.reboot_requests = 0
        self.other_frames = 0               # frames without ota_cfg (other commands)
        self.problems: list[str] = []
        self.assembled = bytearray(len(self.image))
        self._parser = codec.FrameParser()
        self._wanted: int | None = None
        self._msg_id = 0
        self._line = AnswerLine(notify, spawn)
        self._last_due = 0.0

    def stop(self):
        """No more answers (the target is replaced or the fake is reset)."""
        self._line.cancel()

    def all_problems(self) -> list[str]:
        """The checks that failed, including bytes written outside whole, intact frames."""
        problems = list(self.problems)
        if self._parser.crc_errors or self._parser.skipped_bytes:
            problems.append(f"written bytes outside intact frames: {self._parser.skipped_bytes} skipped, "
                            f"{self._parser.crc_errors} CRC errors")
        if self._parser.pending:
            problems.append(f"{self._parser.pending} bytes of an unfinished frame")
        return problems

    # -- writes --------------------------------------------------------------------------------------

    def on_write(self, value: bytes, kind: str):
        self.writes.append(Write(time.monotonic(), len(value), kind))
        for frame in self._parser.feed(value):
            if (frame.source, frame.destination) != (codec.APP, codec.BLE):
                self.problems.append(f"frame from module {frame.source} to module {frame.destination}")
                continue
            try:
                _, message = codec.decode_envelope(frame.source, frame.destination, frame.payload)
            except Exception as error:  # a payload that is not an AppBle: the host's fault, recorded
                self.problems.append(f"undecodable AppBle: {error}")
                continue
            if not message.HasField("ota_cfg"):
                self.other_frames += 1
                continue
            self._msg_id = message.msg_id
            self._on_ota_cfg(message.ota_cfg)

    def _on_ota_cfg(self, cfg):
        if cfg.cmd == pb.OTA_START:
            self._on_start(cfg)
        elif cfg.cmd == pb.OTA_REBOOT:
            self._on_reboot(cfg)
        elif cfg.HasField("ota_data"):
            self._on_chunk(cfg)
        else:
            self.problems.append(f"ota_cfg with nothing to act on: cmd {cfg.cmd}")

    def _on_start(self, cfg):
        problems = []
        if cfg.file_size != len(self.image):
            problems.append(f"start: file_size {cfg.file_size}, the image has {len(self.image)}")
        if cfg.file_md5 != self.md5:
            problems.append(f"start: file_md5 {cfg.file_md5!r}, the image's is {self.md5}")
        if cfg.file_sha256 != self.sha256:
            problems.append(f"start: file_sha256 {cfg.file_sha256!r}, the image's is {self.sha256}")
        if cfg.HasField("ota_data"):
            problems.append("start: carries ota_data")
        self.start_requests.append(StartRequest(time.monotonic(), cfg.file_size, cfg.file_md5, cfg.file_sha256,
                                                tuple(problems)))
        self.problems.extend(problems)
        if problems:
            return  # a device that cannot verify the image does not ask for it
        self.assembled = bytearray(len(self.image))
        self.phase = "downloading"
        self._ask(0)

    def _on_chunk(self, cfg):
        data = cfg.ota_data
        offset, payload = data.offset, bytes(data.data)
        size = len(self.image)
        wanted = self.phase == "downloading" and offset == self._wanted
        problems = []
        if cfg.cmd or cfg.file_size or cfg.file_md5 or cfg.file_sha256:
            problems.append(f"chunk at {offset}: fields of a start request set")
        length = min(BLE_CHUNK_SIZE, max(size - offset, 0))
        if len(payload) != length:
            problems.append(f"chunk at {offset}: {len(payload)} bytes, expected {length}")
        if data.finished != (offset + len(payload) >= size):
            problems.append(f"chunk at {offset}: finished {data.finished}")
        if payload != self.image[offset:offset + len(payload)]:
            problems.append(f"chunk at {offset}: bytes differ from the image")
        if not wanted:
            problems.append(f"chunk at {offset}: not asked for (asking for {self._wanted}, {self.phase})")
        self.chunks.append(Chunk(time.monotonic(), offset, len(payload), data.finished, wanted, tuple(problems)))
        self.problems.extend(problems)
        if problems:
            return
        end = offset + len(payload)
        self.assembled[offset:end] = payload
        if end < size:
            self._ask(end)
            return
        self.phase = "finished"
        if self.finish_by_offset:
            self._answer(DOWNLOADING, size)
        else:
            self._answer(DOWNLOAD_FINISHED, 0)

    def _on_reboot(self, cfg):
        self.reboot_requests += 1
        if self.phase != "finished":
            self.problems.append(f"reboot requested in phase {self.phase}")
            return
        self.phase = "rebooting"
        self._answer(REBOOTING, 0)
        self._answer(REBOOTED, 0, extra_delay_s=self.reboot_s, then=lambda: setattr(self, "phase", "rebooted"))

    # -- answers -------------------------------------------------------------------------------------

    def _ask(self, offset: int):
        self._wanted = offset
        self._answer(DOWNLOADING, offset)

    def _answer(self, state: int, offset: int, extra_delay_s: float = 0.0, then: Callable[[], None] = None):
        reply = pb.BleApp(msg_id=self._msg_id)
        reply.ota_resp.state = state
        reply.ota_resp.offset = offset
        frame = codec.encode_envelope(reply)
        pieces = [frame[at:at + self.piece_size] for at in range(0, len(frame), self.piece_size)]
        # Answers never overtake each other: each is due no earlier than the one before.
        due = max(time.monotonic() + self.answer_delay_s + extra_delay_s, self._last_due)
        self._last_due = due

        def sent():
            self.answers.append(Answer(time.monotonic(), state, offset))
            self.answer_bytes.extend(frame)
            if then is not None:
                then()
        self._line.add(due, pieces, sent)
