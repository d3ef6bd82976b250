"""What a batch tells its user on standard error.

A bar (count, rate, time left) redrawn in place on a terminal, one line per
file otherwise, nothing but failures when quiet; a summary line at the end.
Failures are always shown, each with its path and reason.
"""

import os
import time

REDRAW_SECONDS = 0.1


class Progress:
    def __init__(self, total, stream, mode):
        """mode: "bar", "lines" or "quiet"."""
        self.total = total
        self.stream = stream
        self.mode = mode
        self.counts = {"done": 0, "failed": 0, "skipped": 0, "stopped": 0}
        self.pixels = 0
        self.start = time.monotonic()
        self._drawn_at = None

    @property
    def seen(self):
        return sum(self.counts.values())

    def fail(self, text):
        """A failure that is no job's result, such as a folder that cannot be searched."""
        self.counts["failed"] += 1
        self._say(f"halvane: {text}")

    def add(self, result):
        self.counts[result.status] += 1
        if result.status == "done":
            self.pixels += result.pixels
        if result.status == "failed":
            # The library's messages often name the file already.
            text = result.error if result.source in result.error else f"{result.source}: {result.error}"
            self._say(f"halvane: {text}")
        elif self.mode == "lines" and result.status == "done":
            self._say(f"[{self.seen}/{self.total}] {result.source} -> {result.output}")
        elif self.mode == "lines" and result.status == "skipped":
            self._say(f"[{self.seen}/{self.total}] {result.source}: skipped, {result.output} exists")
        if self.mode == "bar":
            self._draw()

    def finish(self, interrupted=False):
        """Clears the bar and writes the summary line (unless quiet)."""
        self._clear()
        if self.mode == "quiet":
            return
        seconds = time.monotonic() - self.start
        c = self.counts
        text = f"{c['done']} done, {c['failed']} failed, {c['skipped']} skipped"
        if interrupted:
            text = f"interrupted: {text}, {self.total - c['done'] - c['failed'] - c['skipped']} not done"
        rate = self.pixels / seconds / 1e6 if seconds > 0 else 0.0
        self._write(f"halvane: {text} in {seconds:.2f} s, {rate:.1f} megapixels/s\n")

    def _say(self, line):
        self._clear()
        self._write(line + "\n")
        if self.mode == "bar":
            self._draw(force=True)

    def _draw(self, force=False):
        now = time.monotonic()
        if not force and self._drawn_at is not None and now - self._drawn_at < REDRAW_SECONDS \
                and self.seen < self.total:
            return
        self._drawn_at = now
        seconds = now - self.start
        worked = self.counts["done"] + self.counts["failed"]
        rate = worked / seconds if seconds > 0 else 0.0
        left = self.total - self.seen
        eta = _clock(left / rate) if rate > 0 else "--:--"
        head = f"{self.seen}/{self.total}"
        tail = f"{rate:.1f} images/s, {eta} left"
        width = self._columns() - len(head) - len(tail) - 6
        bar = ""
        if width >= 10:
            full = int(width * self.seen / self.total) if self.total else width
            bar = " [" + "#" * full + "." * (width - full) + "]"
        self._write(f"\r{head}{bar} {tail}\x1b[K")
        self._drawn_at = now

    def _columns(self):
        try:
            return os.get_terminal_size(self.stream.fileno()).columns or 80
        except (AttributeError, ValueError, OSError):
            return 80

    def _clear(self):
        if self.mode == "bar" and self._drawn_at is not None:
            self._write("\r\x1b[K")

    def _write(self, text):
        try:
            self.stream.write(text)
            self.stream.flush()
        except (BrokenPipeError, ValueError):  # a closed stderr must not stop the batch
            pass


def _clock(seconds):
    seconds = int(seconds + 0.5)
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{seconds:02}" if hours else f"{minutes}:{seconds:02}"
