"""The simulator's side of a firmware update in MCU mode, driven by a hand-built client that
speaks with the simulator's own codec: the pull exchange, the checks of what it receives,
its options (repeat, skip ahead, slow answers) and its misbehaviour. Loopback only; every
wait bounded."""

import asyncio
import collections
import time

import pytest

from tools.headset_simulator import FrameParser, HeadsetSimulator, decode_envelope, pb
from tools.headset_simulator import frame_helper as fh

CHUNK = 512
QUIET_S = 0.3          # no answer for this long: the headset is taken to have gone quiet
DOWNLOADING, FINISHED, REBOOTING, REBOOTED, ABORT = 1, 2, 3, 4, 5


def make_image(size):
    return bytes((i * 31 + i // 256) & 0xFF for i in range(size))


class OtaClient:
    """A client that sends what the headset asks for, optionally breaking the rules."""

    def __init__(self, reader, writer, image, *, corrupt_at=None, wrong_finished_at=None, ignore_once=(),
                 stop_after=None):
        self.reader, self.writer, self.image = reader, writer, image
        self.parser = FrameParser()
        self.answers = []           # (time, state, offset, msg_id)
        self.chunk_times = {}       # offset -> time of the last chunk sent
        self.corrupt_at, self.wrong_finished_at = corrupt_at, wrong_finished_at
        self.ignore_once = set(ignore_once)
        self.stop_after = stop_after     # answers acted on before the client stops; None: no limit
        self.msg_id = 40
        self.eof = False
        self.pending = collections.deque()   # answers read and not yet acted on

    def send(self, **ota_cfg):
        self.msg_id += 1
        self.writer.write(fh.app_main_frame(self.msg_id, ota_cfg=pb.OtaConfig(**ota_cfg)))

    def start(self, *, file_size=None, descriptor=None):
        data = self.image[:40] if descriptor is None else descriptor
        self.send(cmd=pb.OTA_START, file_size=len(self.image) if file_size is None else file_size,
                  ota_data=pb.OtaData(offset=0, data=data, finished=False))

    def send_chunk(self, offset):
        data = bytearray(self.image[offset:offset + CHUNK])
        if offset == self.corrupt_at:
            data[0] ^= 0xFF
        finished = offset + len(data) >= len(self.image)
        if offset == self.wrong_finished_at:
            finished = not finished
        self.chunk_times[offset] = time.monotonic()
        self.send(ota_data=pb.OtaData(offset=offset, data=bytes(data), finished=finished))

    async def next_answer(self, quiet_s=QUIET_S):
        """The next ota_resp, or None when the headset stays quiet or closes the link."""
        while not self.pending:
            try:
                data = await asyncio.wait_for(self.reader.read(4096), quiet_s)
            except asyncio.TimeoutError:
                return None
            if not data:
                self.eof = True
                return None
            for frame in self.parser.feed(data):
                kind, msg = decode_envelope(frame.source, frame.destination, frame.payload)
                if kind == "MainApp" and msg.HasField("ota_resp"):
                    answer = (time.monotonic(), msg.ota_resp.state, msg.ota_resp.offset, msg.msg_id)
                    self.answers.append(answer)
                    self.pending.append(answer)
        return self.pending.popleft()

    async def run(self, quiet_s=QUIET_S, **start):
        """Start, then answer until REBOOTED, ABORT, silence, the end of the link or `stop_after` answers."""
        self.start(**start)
        taken = 0
        while self.stop_after is None or taken < self.stop_after:
            if (answer := await self.next_answer(quiet_s)) is None:
                return
            taken += 1
            _, state, offset, _ = answer
            if state == DOWNLOADING and offset < len(self.image):
                if offset in self.ignore_once:
                    self.ignore_once.discard(offset)
                else:
                    self.send_chunk(offset)
            elif state in (DOWNLOADING, FINISHED):
                self.send(cmd=pb.OTA_REBOOT)
            elif state in (REBOOTED, ABORT):
                return


async def exchange(image, *, setup=lambda ota: None, sim_image=None, quiet_s=QUIET_S, start=None, **client):
    async with HeadsetSimulator() as sim:
        ota = sim.expect_ota_image(image if sim_image is None else sim_image)
        ota.retry_s = 0.0
        setup(ota)
        reader, writer = await asyncio.open_connection("127.0.0.1", sim.port)
        try:
            c = OtaClient(reader, writer, image, **client)
            await asyncio.wait_for(c.run(quiet_s, **(start or {})), 20)
        finally:
            writer.close()
        assert sim.errors == [] and sim.bad_frames == []
        return sim, ota, c


def states(client):
    return [(state, offset) for _, state, offset, _ in client.answers]


def go(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


@pytest.mark.parametrize("finish_by_offset", [False, True])
def test_whole_update_of_an_image_that_is_not_a_multiple_of_the_chunk_size(finish_by_offset):
    image = make_image(1100)
    sim, ota, c = go(exchange(image, setup=lambda o: setattr(o, "finish_by_offset", finish_by_offset)))
    end = (DOWNLOADING, 1100) if finish_by_offset else (FINISHED, 0)
    assert states(c) == [(DOWNLOADING, 0), (DOWNLOADING, 512), (DOWNLOADING, 1024), end,
                         (REBOOTING, 0), (REBOOTED, 0)]
    assert [(k.offset, k.length, k.finished) for k in ota.wanted_chunks()] == \
        [(0, 512, False), (512, 512, False), (1024, 76, True)]
    assert ota.problems == [] and ota.holds_image and bytes(ota.assembled) == image
    assert (ota.file_size, ota.descriptor, ota.phase, ota.reboot_requests) == (1100, image[:40], "rebooted", 1)
    # Each answer echoes the msg_id of the command it answers (the start request is 41).
    assert c.answers[0][3] == 41
    assert [(r.state, r.offset) for r in ota.requests] == states(c)
    # Write and read stamps on one clock: each chunk is read after the request for its offset was written, and
    # before the next request is written.
    written = [r.sent_at for r in ota.requests]
    assert None not in written and written == sorted(written)
    for k, chunk in enumerate(ota.wanted_chunks()):
        assert written[k] <= chunk.received_at <= written[k + 1]


@pytest.mark.parametrize("client, start, problem", [
    ({"corrupt_at": 512}, None, "chunk at 512: bytes differ from the image"),
    ({"wrong_finished_at": 0}, None, "chunk at 0: finished True"),
    ({}, {"file_size": 1000}, "start: file_size 1000, image has 1100"),
    ({}, {"descriptor": bytes(40)}, "start: descriptor differs from the image's first bytes"),
])
def test_what_the_headset_receives_is_checked_against_the_image(client, start, problem):
    image = make_image(1100)
    _, ota, c = go(exchange(image, start=start, **client))
    assert problem in ota.problems
    assert not ota.holds_image


def test_a_repeated_offset_is_asked_again_after_its_chunk():
    image = make_image(1100)
    _, ota, c = go(exchange(image, setup=lambda o: o.repeat(0, times=2, delay_s=0.05)))
    assert states(c)[:5] == [(DOWNLOADING, 0)] * 3 + [(DOWNLOADING, 512), (DOWNLOADING, 1024)]
    assert [k.offset for k in ota.wanted_chunks()] == [0, 0, 0, 512, 1024]
    assert ota.holds_image and ota.phase == "rebooted"


def test_an_unanswered_request_is_asked_again_after_the_retry_time():
    image = make_image(1100)

    def setup(ota):
        ota.retry_s = 0.1
    _, ota, c = go(exchange(image, setup=setup, ignore_once={512}))
    assert states(c)[:4] == [(DOWNLOADING, 0), (DOWNLOADING, 512), (DOWNLOADING, 512), (DOWNLOADING, 1024)]
    assert c.answers[2][0] - c.answers[1][0] >= 0.1 - 0.01
    assert ota.holds_image


def test_skipping_ahead_leaves_a_range_never_asked_for():
    image = make_image(2000)
    _, ota, c = go(exchange(image, setup=lambda o: o.skip(512, 1024)))
    assert [offset for state, offset in states(c) if state == DOWNLOADING] == [0, 1024, 1536]
    assert ota.skipped == [(512, 1024)]
    assert ota.holds_image and ota.problems == []
    assert bytes(ota.assembled[512:1024]) == bytes(512)


def test_slow_answers_come_no_sooner_than_the_delay():
    image = make_image(1100)
    _, ota, c = go(exchange(image, setup=lambda o: setattr(o, "answer_delay_s", 0.15), quiet_s=1.0))
    for offset, following in ((0, 1), (512, 2)):
        assert c.answers[following][0] - c.chunk_times[offset] >= 0.15 - 0.01
    assert ota.holds_image and ota.phase == "rebooted"


@pytest.mark.parametrize("at, action, answers, phase, eof", [
    (0, "abort", [(ABORT, 0)], "aborted", False),
    (512, "abort", [(DOWNLOADING, 0), (ABORT, 0)], "aborted", False),
    (512, "silence", [(DOWNLOADING, 0)], "silent", False),
    ("finished", "silence", [(DOWNLOADING, 0), (DOWNLOADING, 512), (DOWNLOADING, 1024)], "silent", False),
    ("rebooting", "silence", [(DOWNLOADING, 0), (DOWNLOADING, 512), (DOWNLOADING, 1024), (FINISHED, 0)],
     "silent", False),
    (1024, "close", [(DOWNLOADING, 0), (DOWNLOADING, 512)], "closed", True),
    (512, "rebooted", [(DOWNLOADING, 0), (REBOOTED, 0)], "rebooted", False),
])
def test_misbehaviour_on_request(at, action, answers, phase, eof):
    image = make_image(1100)
    sim, ota, c = go(exchange(image, setup=lambda o: o.fault(at, action)))
    assert states(c) == answers
    assert ota.phase == phase and c.eof == eof
    assert not ota.holds_image or at in ("finished", "rebooting")


def test_a_restart_asks_for_the_whole_image_again_from_offset_0():
    image = make_image(1100)
    _, ota, c = go(exchange(image, setup=lambda o: o.fault(1024, "restart")))
    assert states(c) == [(DOWNLOADING, 0), (DOWNLOADING, 512), (DOWNLOADING, 0), (DOWNLOADING, 512),
                         (DOWNLOADING, 1024), (FINISHED, 0), (REBOOTING, 0), (REBOOTED, 0)]
    assert [k.offset for k in ota.wanted_chunks()] == [0, 512, 0, 512, 1024]
    assert ota.holds_image and ota.problems == [] and ota.phase == "rebooted"


@pytest.mark.parametrize("at, one_pass", [(1024, [0, 512]), ("finished", [0, 512, 1024])],
                         ids=["0-and-512-in-turn", "after-every-whole-pass"])
def test_restart_always_starts_again_every_time_the_headset_gets_there(at, one_pass):
    image = make_image(1100)
    _, ota, c = go(exchange(image, setup=lambda o: o.fault(at, "restart-always"), stop_after=4 * len(one_pass)))
    assert states(c) == [(DOWNLOADING, offset) for offset in 4 * one_pass]
    assert ota.problems == [] and ota.phase == "downloading" and ota.reboot_requests == 0
    with pytest.raises(ValueError, match="^restart-always needs a point after the request for offset 0$"):
        ota.fault(0, "restart-always")


def test_the_image_can_be_given_as_a_file(tmp_path):
    image = make_image(1500)
    path = tmp_path / "fw.ota"
    path.write_bytes(image)

    async def scenario():
        async with HeadsetSimulator() as sim:
            assert sim.expect_ota_image(str(path)).image == image
    go(scenario())
