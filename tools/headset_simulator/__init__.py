"""A simulated Quelt headset for tests, benches and the demo.

Import it from the repository root (tests/python/conftest.py puts the root on sys.path):

    from tools.headset_simulator import HeadsetSimulator, SimulatorThread, frame_helper

    async with HeadsetSimulator(eeg_rate_hz=500) as sim:      # 127.0.0.1, ephemeral port
        ...connect a client to sim.port...
        await sim.wait_for_command("eeg_start")

or run it as a program:  python -m tools.headset_simulator --port 5000 --rate 2000

It speaks the frame protocol with its own codec and the test schema
(tests/proto/quelt_test.proto), never with quelt_sdk. See README.md beside this file.
"""

from . import afe, frame_helper
from .ota import OtaChunk, OtaRequest, OtaTarget
from .codec import FrameParser, build_frame, crc16_modbus, decode_envelope, encode_envelope, parse_frames
from .schema import pb
from .server import (HeadsetSimulator, ReceivedCommand, SentFrame, Session, SimulatorOptions, check_host,
                     command_name)
from .signals import SignalModel
from .thread import SimulatorThread

__all__ = ["HeadsetSimulator", "SimulatorOptions", "SimulatorThread", "Session", "ReceivedCommand",
           "SentFrame", "SignalModel", "FrameParser", "afe", "frame_helper", "pb", "build_frame",
           "crc16_modbus", "decode_envelope", "encode_envelope", "parse_frames", "check_host",
           "command_name", "OtaTarget", "OtaChunk", "OtaRequest"]
