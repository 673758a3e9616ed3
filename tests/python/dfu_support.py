"""What the firmware-update tests of both links share: the reports of the update's two callbacks and the image
file."""

import contextlib
import os

import pytest

from quelt_sdk import _quelt_sdk as sdk
from tcp_support import wait_for

TERMINAL = ("Completed", "Error")
# A sysfs file: its size says 4096 bytes, reading it yields a few.
SHORT_READ_FILE = "/sys/devices/system/cpu/online"


class Reports:
    """The state texts and progress tuples of the update, in arrival order; callbacks emptied at the end."""

    def __init__(self):
        self.states, self.progress = [], []

    def __enter__(self):
        sdk.set_dfu_state_py_callback(self.states.append)
        sdk.set_dfu_progress_py_callback(lambda *args: self.progress.append(args))
        return self

    def __exit__(self, *exc):
        sdk.set_dfu_state_py_callback(None)
        sdk.set_dfu_progress_py_callback(None)

    async def ended(self, timeout=20.0):
        await wait_for(lambda: self.states and self.states[-1] in TERMINAL, timeout, "the end of the update")
        return self.states[-1]


def image_file(tmp_path, image, name="fw.ota"):
    path = tmp_path / name
    path.write_bytes(image)
    return str(path)


@contextlib.contextmanager
def unusable_image(tmp_path, kind, make_image):
    """The path of an image that cannot be used, by `kind`: "missing", a size (a file of that many bytes),
    "directory", "fifo" (no writer: opening it to read waits for one) or "short" (a file that yields fewer
    bytes than its size says). On exit a reader still waiting on the FIFO is let go, so that a start that
    blocked on it fails the test instead of hanging it."""
    path = tmp_path / "unusable.ota"
    if kind == "short":
        if not os.path.isfile(SHORT_READ_FILE) or os.stat(SHORT_READ_FILE).st_size <= 1024:
            pytest.skip(f"{SHORT_READ_FILE} does not read shorter than its size here")
        yield SHORT_READ_FILE
        return
    if isinstance(kind, int):
        path.write_bytes(make_image(kind))
    elif kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    try:
        yield str(path)
    finally:
        if kind == "fifo":
            with contextlib.suppress(OSError):      # ENXIO: nobody waits on it
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
