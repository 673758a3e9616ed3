"""What the firmware-update tests of both links share: the reports of the update's two callbacks and the image
file."""

from quelt_sdk import _quelt_sdk as sdk
from tcp_support import wait_for

TERMINAL = ("Completed", "Error")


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
