"""Sample bookkeeping of the soak (bench/soak.py): counters as runs, and the headset simulator's record of the
frames it sent, sorted into what the EEG callback must receive and what is counted apart."""

TAIL_S = 1.0                        # samples written this close to the end may still sit in a partial batch


class Runs:
    """Sample counters as half-open runs [start, end), appended in arrival order; contiguous ones merge."""

    def __init__(self):
        self.runs = []

    def add(self, start, end):
        if self.runs and self.runs[-1][1] == start:
            self.runs[-1][1] = end
        else:
            self.runs.append([start, end])

    def add_sequence(self, seqs):
        """Adds counters one by one; returns how many were not above the previous one (repeats, reordering)."""
        behind = 0
        for s in seqs:
            if self.runs and s < self.runs[-1][1]:
                behind += 1
            self.add(s, s + 1)
        return behind

    def merged(self):
        return merge(self.runs)

    def count(self):
        return sum(end - start for start, end in self.merged())


def merge(runs):
    """Sorted runs with overlapping and touching ones joined."""
    out = []
    for start, end in sorted(runs):
        if out and start <= out[-1][1]:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([start, end])
    return out


def difference(a, b):
    """Runs of a (merged) not covered by b (merged)."""
    out, j = [], 0
    for start, end in a:
        cur = start
        while j < len(b) and b[j][1] <= cur:
            j += 1
        k = j
        while cur < end and k < len(b) and b[k][0] < end:
            if b[k][0] > cur:
                out.append([cur, b[k][0]])
            cur = max(cur, b[k][1])
            k += 1
        if cur < end:
            out.append([cur, end])
    return out


def size(runs):
    return sum(end - start for start, end in runs)


class SentLedger:
    """The simulator's record of sent frames, drained from its deque and sorted into what the EEG callback
    must receive and what is counted apart."""

    def __init__(self, sim):
        self.sim = sim
        self.counted = Runs()
        self.update = Runs()
        self.leadoff = Runs()
        self.tail = Runs()
        self.frames_seen = 0
        # The updates' windows as [start, end] in monotonic time, margins included; end None while one runs.
        self.update_windows = []

    def update_window(self, start, end):
        """Opens the window of an update (end None) or closes the one opened at `start`."""
        if self.update_windows and self.update_windows[-1][0] == start:
            self.update_windows[-1][1] = end
        else:
            self.update_windows.append([start, end])

    def in_update(self, t):
        return any(start <= t and (end is None or t <= end) for start, end in self.update_windows)

    def drain(self, older_than):
        sent = self.sim.sent
        while sent:
            frame = sent[0]
            if frame.time >= older_than:
                break
            sent.popleft()
            self.classify(frame, self.counted)

    def drain_all(self, end_mark):
        sent = self.sim.sent
        while sent:
            frame = sent.popleft()
            self.classify(frame, self.tail if frame.time >= end_mark - TAIL_S else self.counted)

    def classify(self, frame, target):
        if frame.kind != "eeg":
            return
        self.frames_seen += 1
        if frame.lead_off_chip:
            target = self.leadoff
        elif self.in_update(frame.time):
            target = self.update
        for s in frame.seqs:
            target.add(s, s + 1)
