"""The soak's watchdog (bench/soak.py): a thread that counts late calls and callback streams that stop
arriving as deadlocks, writes the stacks of every thread when one happens, and samples the resident memory."""

import contextlib
import ctypes
import faulthandler
import itertools
import os
import shutil
import subprocess
import sys
import threading
import time

# Generous bounds, so that only a call or a stream that is really stuck trips them on a loaded machine.
CALL_BOUND_S = 30.0                 # any awaited or blocking SDK call
INTERPRETER_STALL_S = 60.0          # the watchdog itself did not get to run
WATCH_PERIOD_S = 1.0


def now():
    return time.monotonic()


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                      "fsmblks", "uordblks", "fordblks", "keepcost")]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _MallInfo2
except (OSError, AttributeError):
    _mallinfo2 = None


def heap_kib():
    """What the C allocator hands out (in use) and keeps free in its arenas, in KiB, and the interpreter's
    allocated blocks: growth of resident memory that is all "kept free" is the allocator holding on to pages
    (one large allocation on a new thread's arena, say), not a leak."""
    if _mallinfo2 is None:
        return None, None, sys.getallocatedblocks()
    info = _mallinfo2()
    return (info.uordblks + info.hblkhd) // 1024, info.fordblks // 1024, sys.getallocatedblocks()


class Watchdog:
    """A thread that checks, every second, the calls under way and the callback streams that are due; anything
    late by its bound counts as a deadlock and gets its stacks written. It also samples the resident memory."""

    def __init__(self, callbacks, stack_path, rss_every_s, report):
        self.callbacks = callbacks
        self.stack_file = open(stack_path, "w", buffering=1)
        self.stack_path = stack_path
        self.rss_every_s = rss_every_s
        self.report = report
        self.lock = threading.Lock()
        self.calls = {}             # id -> [name, started, bound, reported]
        self.ids = itertools.count()
        self.due = {}               # stream -> [since, bound, reported]
        self.deadlocks = []         # (time since start, what)
        self.rss = []               # (seconds since start, KiB)
        self.heap = []              # (seconds since start, C heap in use KiB, kept free KiB, Python blocks)
        self.t0 = now()
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, name="soak-watchdog", daemon=True)
        self.progress = None        # a callable giving a one-line summary, printed with each RSS sample

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_event.set()
        self.thread.join(10)
        faulthandler.cancel_dump_traceback_later()

    # calls
    @contextlib.contextmanager
    def call(self, name, bound=CALL_BOUND_S):
        key = next(self.ids)
        with self.lock:
            self.calls[key] = [name, now(), bound, False]
        try:
            yield
        finally:
            with self.lock:
                entry = self.calls.pop(key)
            if entry[3]:
                self.report(f"  {name} finished after {now() - entry[1]:.1f} s (counted as a deadlock)")

    async def awaited(self, name, awaitable, bound=CALL_BOUND_S):
        with self.call(name, bound):
            return await awaitable

    # streams
    def expect(self, stream, bound):
        with self.lock:
            self.due[stream] = [now(), bound, False]

    def release(self, stream):
        with self.lock:
            self.due.pop(stream, None)

    # the thread
    def run(self):
        last_tick = now()
        next_rss = self.t0
        while not self.stop_event.wait(WATCH_PERIOD_S):
            faulthandler.dump_traceback_later(INTERPRETER_STALL_S, repeat=False, file=self.stack_file)
            t = now()
            if t - last_tick > INTERPRETER_STALL_S:
                self.deadlock(f"the watchdog did not run for {t - last_tick:.1f} s", stacks=False)
            last_tick = t
            self.check_calls(t)
            self.check_streams(t)
            if t >= next_rss:
                self.rss.append((t - self.t0, rss_kib()))
                used, kept, blocks = heap_kib()
                self.heap.append((t - self.t0, used, kept, blocks))
                next_rss += self.rss_every_s
                line = self.progress() if self.progress else ""
                heap = f"malloc {used / 1024:6.1f} used {kept / 1024:5.1f} free" if used is not None else ""
                self.report(f"[{(t - self.t0) / 60:6.2f} min] RSS {self.rss[-1][1] / 1024:7.1f} MiB {heap}, "
                            f"{blocks} Python blocks  {line}")

    def check_calls(self, t):
        late = []
        with self.lock:
            for entry in self.calls.values():
                if not entry[3] and t - entry[1] > entry[2]:
                    entry[3] = True
                    late.append(f"{entry[0]} has not finished after {t - entry[1]:.1f} s")
        for what in late:
            self.deadlock(what)

    def check_streams(self, t):
        late = []
        with self.callbacks.lock:
            last = dict(self.callbacks.last)
        with self.lock:
            for stream, entry in self.due.items():
                since, bound, reported = entry
                arrived = last[stream] if last[stream] is not None and last[stream] > since else since
                if t - arrived > bound:
                    if not reported:
                        entry[2] = True
                        late.append(f"no {stream} callback for {t - arrived:.1f} s")
                elif reported:
                    entry[2] = False
                    self.report(f"  {stream} callbacks arrive again")
        for what in late:
            self.deadlock(what)

    def deadlock(self, what, stacks=True):
        at = now() - self.t0
        self.deadlocks.append((at, what))
        self.report(f"  DEADLOCK at {at / 60:.2f} min: {what}; stacks in {self.stack_path}")
        self.stack_file.write(f"\n==== {at:.1f} s: {what}\n---- Python stacks of every thread\n")
        self.stack_file.flush()
        if not stacks:
            return
        faulthandler.dump_traceback(file=self.stack_file, all_threads=True)
        gdb = shutil.which("gdb")
        if gdb:
            self.stack_file.write("---- native stacks of every thread (gdb)\n")
            self.stack_file.flush()
            try:
                out = subprocess.run([gdb, "-p", str(os.getpid()), "-batch", "-ex", "thread apply all bt"],
                                     capture_output=True, text=True, timeout=120)
                self.stack_file.write(out.stdout + out.stderr)
            except (OSError, subprocess.SubprocessError) as error:
                self.stack_file.write(f"gdb failed: {error!r}\n")
            self.stack_file.flush()
