"""The headset's side of a firmware update in MCU mode: the headset pulls the image.

After the start request (`ota_cfg { cmd OTA_START, file_size, ota_data { offset 0, data =
the first 40 bytes } }`) the headset asks for the image piece by piece with `MainApp {
ota_resp { state DOWNLOADING, offset } }`, checks every chunk against the image the test
gave it, reports DOWNLOAD_FINISHED when it holds everything, answers the reboot request
with REBOOTING and, a moment later, REBOOTED. The test can make it repeat a request, skip
ahead, answer slowly, or misbehave at a chosen point (ABORT, silence, closing the link,
REBOOTED too early, an unknown state repeated, the transfer started again from offset 0, once
or every time).

One `OtaTarget` per simulator, driven by the session that sent the start request, on the
simulator's loop only.
"""

from __future__ import annotations

import asyncio
import dataclasses
import time
from typing import Callable

from .schema import pb

MCU_CHUNK_SIZE = 512
DESCRIPTOR_LENGTH = 40
# A headset that got no chunk for its request asks again after this long.
DEFAULT_RETRY_S = 1.0
DEFAULT_REBOOT_S = 0.05
# A babbling headset repeats its answer this often.
BABBLE_S = 0.2

DOWNLOADING, DOWNLOAD_FINISHED, REBOOTING, REBOOTED, ABORT = 1, 2, 3, 4, 5
UNKNOWN_STATE = 6           # no OtaState has this value
FAULTS = ("abort", "silence", "close", "rebooted", "babble", "restart", "restart-always")


@dataclasses.dataclass
class OtaRequest:
    """An answer the headset sent (or, when silent, would have sent)."""
    time: float
    state: int
    offset: int
    # time.perf_counter() right after the write that carried it; None until written. With
    # `OtaChunk.received_at` it gives the client's answer-to-chunk time without the
    # headset's own queueing.
    sent_at: float | None = None


@dataclasses.dataclass
class OtaChunk:
    """A chunk the headset received, with the verdict of its checks."""
    time: float
    offset: int
    length: int
    finished: bool
    wanted: bool            # the offset the headset was asking for at the time
    problems: tuple         # texts of the checks that failed; empty when the chunk is right
    received_at: float | None = None  # time.perf_counter() when the read that completed it returned


@dataclasses.dataclass
class OtaFault:
    """Misbehaviour at one point of the exchange: `at` is an offset (the request for it is
    replaced; 0 means the answer to the start request), "finished" (instead of
    DOWNLOAD_FINISHED) or "rebooting" (instead of REBOOTING and REBOOTED)."""
    at: int | str
    action: str             # one of FAULTS


class OtaTarget:
    def __init__(self, chunk_size: int = MCU_CHUNK_SIZE) -> None:
        self.chunk_size = chunk_size
        self.image: bytes | None = None         # what the client is expected to send
        # Behaviour.
        self.answer_delay_s = 0.0
        self.retry_s = DEFAULT_RETRY_S
        self.reboot_s = DEFAULT_REBOOT_S
        self.finish_by_offset = False           # report the end as DOWNLOADING at the image size
        self.repeats: dict[int, tuple[int, float]] = {}   # offset -> (extra requests, delay)
        self.skips: dict[int, int] = {}          # offset -> offset asked for instead
        self.faults: dict[int | str, str] = {}
        # Records.
        self.phase = "idle"    # idle, downloading, finished, rebooting, rebooted, aborted, silent, closed,
                               # babbling
        self.file_size: int | None = None
        self.descriptor: bytes | None = None
        self.start_requests = 0
        self.reboot_requests = 0
        self.requests: list[OtaRequest] = []
        self.chunks: list[OtaChunk] = []
        self.problems: list[str] = []
        self.skipped: list[tuple[int, int]] = []  # [start, end) ranges never asked for
        self.assembled = bytearray()
        self._held = bytearray()                 # 1 for each byte received
        self._wanted: int | None = None
        self._send: Callable[..., None] | None = None
        self._close: Callable[[], None] | None = None
        self._retry: asyncio.TimerHandle | None = None
        self._msg_id = 0

    # -- set-up by the test -------------------------------------------------------------

    def expect_image(self, image: bytes) -> None:
        self.image = bytes(image)

    def repeat(self, offset: int, times: int = 1, delay_s: float = 0.0) -> None:
        """After the chunk at `offset` arrives, ask for `offset` again `times` more times,
        `delay_s` after each chunk."""
        self.repeats[offset] = (times, delay_s)

    def skip(self, offset: int, to: int) -> None:
        """Ask for `to` where `offset` would be asked for (the bytes between are never asked)."""
        self.skips[offset] = to

    def fault(self, at: int | str, action: str) -> None:
        if action not in FAULTS:
            raise ValueError(f"action must be one of {FAULTS}")
        if action == "restart-always" and at == 0:
            raise ValueError("restart-always needs a point after the request for offset 0")
        self.faults[at] = action

    # -- what the test reads ------------------------------------------------------------

    @property
    def holds_image(self) -> bool:
        """Every byte received, each equal to the image's (bytes of skipped ranges excepted)."""
        if self.file_size is None or self.problems:
            return False
        held = bytearray(self._held)
        expected = bytearray(self.image if self.image is not None else self.assembled)
        for start, end in self.skipped:
            held[start:end] = b"\x01" * len(held[start:end])
            expected[start:end] = self.assembled[start:end]
        return held.count(0) == 0 and expected == self.assembled

    def wanted_chunks(self) -> list[OtaChunk]:
        return [c for c in self.chunks if c.wanted]

    # -- driven by the session ----------------------------------------------------------

    def handle(self, msg_id: int, cfg, send: Callable[..., None], close: Callable[[], None],
               received_at: float | None = None) -> None:
        """One `ota_cfg` from the client, read at `received_at` (time.perf_counter()).
        `send(reply, delay_s, on_sent, on_written)` queues an answer `delay_s` from now,
        calls `on_sent()` when it is queued and `on_written(perf_counter_time)` right after
        the write that carried it; `close()` ends the link."""
        self._msg_id = msg_id
        self._send, self._close = send, close
        if cfg.cmd == pb.OTA_START:
            self._on_start(cfg)
        elif cfg.cmd == pb.OTA_REBOOT:
            self._on_reboot()
        elif cfg.HasField("ota_data"):
            self._on_chunk(cfg.ota_data, received_at)
        else:
            self.problems.append(f"ota_cfg with nothing to act on: cmd {cfg.cmd}")

    def stop(self) -> None:
        """The link ended: no more answers or retries."""
        self._cancel_retry()
        self._send = None

    def _on_start(self, cfg) -> None:
        self.start_requests += 1
        self.file_size = cfg.file_size
        self.descriptor = bytes(cfg.ota_data.data)
        if self.image is not None:
            if cfg.file_size != len(self.image):
                self.problems.append(f"start: file_size {cfg.file_size}, image has {len(self.image)}")
            if self.descriptor != self.image[:DESCRIPTOR_LENGTH]:
                self.problems.append("start: descriptor differs from the image's first bytes")
        if cfg.ota_data.offset != 0 or cfg.ota_data.finished:
            self.problems.append("start: ota_data offset or finished set")
        self.assembled = bytearray(cfg.file_size)
        self._held = bytearray(cfg.file_size)
        self.skipped.clear()
        self.phase = "downloading"
        self._ask(0)

    def _on_chunk(self, data, received_at: float | None) -> None:
        now = time.monotonic()
        offset, payload = data.offset, bytes(data.data)
        size = self.file_size
        wanted = self.phase == "downloading" and offset == self._wanted
        problems = []
        if size is None:
            problems.append("chunk before the start request")
        else:
            length = min(self.chunk_size, max(size - offset, 0))
            if len(payload) != length:
                problems.append(f"chunk at {offset}: {len(payload)} bytes, expected {length}")
            if data.finished != (offset + len(payload) >= size):
                problems.append(f"chunk at {offset}: finished {data.finished}")
            if self.image is not None and payload != self.image[offset:offset + len(payload)]:
                problems.append(f"chunk at {offset}: bytes differ from the image")
        self.chunks.append(OtaChunk(now, offset, len(payload), data.finished, wanted, tuple(problems), received_at))
        self.problems.extend(problems)
        if not wanted or problems:
            return
        self._cancel_retry()
        end = offset + len(payload)
        self.assembled[offset:end] = payload
        self._held[offset:end] = b"\x01" * len(payload)
        times, delay = self.repeats.get(offset, (0, 0.0))
        if times > 0:
            self.repeats[offset] = (times - 1, delay)
            self._ask(offset, delay)
            return
        if end >= size:
            self._finish()
        else:
            self._ask(end)

    def _finish(self) -> None:
        if self._fault_at("finished"):
            return
        self.phase = "finished"
        if self.finish_by_offset:
            self._answer(DOWNLOADING, self.file_size)
        else:
            self._answer(DOWNLOAD_FINISHED, 0)

    def _on_reboot(self) -> None:
        self.reboot_requests += 1
        if self.phase not in ("finished", "downloading"):
            return
        if self.phase == "downloading":
            self.problems.append("reboot requested before the image was complete")
        if self._fault_at("rebooting"):
            return
        self.phase = "rebooting"
        self._cancel_retry()
        self._answer(REBOOTING, 0)
        self._answer(REBOOTED, 0, extra_delay=self.reboot_s, then=lambda: setattr(self, "phase", "rebooted"))

    # -- asking -------------------------------------------------------------------------

    def _ask(self, offset: int, delay_s: float = 0.0) -> None:
        if offset in self.skips:
            target = self.skips.pop(offset)
            self.skipped.append((offset, target))
            offset = target
        if self._fault_at(offset):
            return
        self._wanted = offset
        self._answer(DOWNLOADING, offset, extra_delay=delay_s)
        self._arm_retry(offset, delay_s)

    def _arm_retry(self, offset: int, delay_s: float) -> None:
        self._cancel_retry()
        if self.retry_s <= 0 or self._send is None:
            return
        loop = asyncio.get_running_loop()

        def again() -> None:
            self._retry = None
            if self.phase == "downloading" and self._wanted == offset:
                self._answer(DOWNLOADING, offset)
                self._arm_retry(offset, 0.0)
        self._retry = loop.call_later(delay_s + self.answer_delay_s + self.retry_s, again)

    def _cancel_retry(self) -> None:
        if self._retry is not None:
            self._retry.cancel()
            self._retry = None

    def _fault_at(self, point: int | str) -> bool:
        action = self.faults.pop(point, None)
        if action is None:
            return False
        self._cancel_retry()
        if action == "abort":
            self.phase = "aborted"
            self._answer(ABORT, 0)
        elif action == "silence":
            self.phase = "silent"
        elif action == "close":
            self.phase = "closed"
            if self._close is not None:
                self._close()
        elif action == "rebooted":
            self.phase = "rebooted"
            self._answer(REBOOTED, 0)
        elif action == "babble":
            self.phase = "babbling"
            self._babble()
        elif action == "restart":
            self._restart()
        elif action == "restart-always":
            self.faults[point] = action     # every pass ends here: the headset never moves on
            self._restart()
        return True

    def _restart(self) -> None:
        """Drops what it holds and asks for the image again from offset 0, as a headset whose own check of
        the image failed: only a second pass that delivers everything leaves it holding the image."""
        self.phase = "downloading"
        self.assembled = bytearray(len(self.assembled))
        self._held = bytearray(len(self._held))
        self.skipped.clear()
        self._ask(0)

    def _babble(self) -> None:
        """Answers an unknown state every BABBLE_S, for ever: a headset that talks without moving on."""
        if self._send is None:
            return
        self._answer(UNKNOWN_STATE, 0)
        self._retry = asyncio.get_running_loop().call_later(BABBLE_S, self._babble)

    def _answer(self, state: int, offset: int, extra_delay: float = 0.0,
                then: Callable[[], None] | None = None) -> None:
        send = self._send
        if send is None:
            return
        reply = pb.MainApp(msg_id=self._msg_id)
        reply.ota_resp.state = state
        reply.ota_resp.offset = offset

        request: OtaRequest | None = None

        def record() -> None:
            nonlocal request
            request = OtaRequest(time.monotonic(), state, offset)
            self.requests.append(request)
            if then is not None:
                then()

        def written(at: float) -> None:
            if request is not None:
                request.sent_at = at
        send(reply, self.answer_delay_s + extra_delay, record, written)
