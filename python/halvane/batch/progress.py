"""What a batch tells its user on standard error.

A bar (count, rate, time left) redrawn in place on a terminal, one line per
file otherwise, nothing but failures when quiet; a summary line at the end.
Failures are always shown, each with its path and reason. Paths are shown
with control characters escaped, so no file name can forge a line or move
the cursor, and a stream that fails never stops the batch.
"""

import os
import time

REDRAW_SECONDS = 0.1

# Characters that would move the cursor, start an escape sequence, break a
# line or reorder the text around them.
_INVISIBLE = [*range(0x20), *range(0x7F, 0xA0), 0x200E, 0x200F, 0x2028, 0x2029, *range(0x202A, 0x202F),
              *range(0x2066, 0x206A)]
_ESCAPED = {code: {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(chr(code), repr(chr(code))[1:-1])
            for code in _INVISIBLE}


def printable(text):
    """`text` safe to write to a terminal: control characters escaped (\\n, \\x1b, \\u202e)
    and bytes that are no UTF-8 (\\udcff, from a file name) shown as \\xff."""
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a lone surrogate that stands for no byte
        raw = text.encode("utf-8", "backslashreplace")
    return raw.decode("utf-8", "backslashreplace").translate(_ESCAPED)


def write(stream, text):
    """Writes and flushes; returns False instead of raising when the stream fails
    (closed, full, a pipe with no reader, or None when the process has no stderr)."""
    try:
        stream.write(text)
        stream.flush()
        return True
    except (OSError, ValueError, AttributeError):
        return False


def mode_for(stream, quiet):
    """How a batch shows itself on `stream`: "quiet", a "bar" on a terminal, else "lines"."""
    if quiet:
        return "quiet"
    try:
        return "bar" if stream.isatty() else "lines"
    except (AttributeError, ValueError):  # no stderr at all, or a closed one
        return "lines"


class Progress:
    def __init__(self, stream, mode):
        """mode: "bar", "lines" or "quiet"."""
        self.stream = stream
        self.mode = mode
        self.summary = None
        self.lost_lines = False  # a write failed: the user missed something
        self._drawn_at = None
        self._finished = False

    def start(self, summary):
        """Shows the progress of `summary` (a batch.Summary) from now on."""
        self.summary = summary

    def add(self, result):
        """Shows one result, already counted in the summary."""
        s = self.summary
        if result.status == "failed":
            # The library's messages often name the file already.
            text = result.error if result.source and result.source in result.error \
                else f"{result.source}: {result.error}"
            self.say(text)
        elif self.mode == "lines" and result.status == "done":
            self._line(f"[{s.seen}/{s.total}] {result.source} -> {result.output}")
        elif self.mode == "lines" and result.status == "skipped":
            self._line(f"[{s.seen}/{s.total}] {result.source}: skipped, {result.output} exists")
        if self.mode == "bar":
            self._draw()

    def say(self, text):
        """A line that is always shown (a failure, say), after "halvane: "."""
        self._line(f"halvane: {text}")

    def note(self, text):
        """A line shown unless quiet."""
        if self.mode != "quiet":
            self.say(text)

    def finish(self):
        """Clears the bar and writes the summary line (unless quiet)."""
        self._clear()
        self._drawn_at = None
        self._finished = True
        if self.mode == "quiet":
            return
        s = self.summary
        if s.failed > 1:  # one failure's line says it all
            reasons = s.reasons().most_common()
            shown = ", ".join(f"{reason} ({count})" for reason, count in reasons[:3])
            if len(reasons) > 3:
                shown += f" and {len(reasons) - 3} other reasons"
            self._line(f"halvane: why {s.failed} failed: {shown}")
        text = f"{s.done} done, {s.failed} failed, {s.skipped} skipped"
        if s.interrupted or s.aborted or s.stopped:
            text = f"{text}, {s.not_done} not done"
        if s.interrupted:
            text = f"interrupted: {text}"
        if self.lost_lines:
            text += " (some lines were lost: standard error failed)"
        seconds = s.seconds
        rate = s.pixels / seconds / 1e6 if seconds > 0 else 0.0
        self._write(f"halvane: {text} in {seconds:.2f} s, {rate:.1f} megapixels/s\n")

    def _line(self, line):
        self._clear()
        self._write(printable(line) + "\n")
        if self.mode == "bar" and not self._finished:
            self._draw(force=True)

    def _draw(self, force=False):
        s = self.summary
        now = time.monotonic()
        if not force and self._drawn_at is not None and now - self._drawn_at < REDRAW_SECONDS \
                and s.seen < s.total:
            return
        seconds = now - s.start
        rate = s.worked / seconds if seconds > 0 else 0.0
        left = s.total - s.seen
        eta = _clock(left / rate) if rate > 0 else "--:--"
        head = f"{s.seen}/{s.total}"
        tail = f"{rate:.1f} images/s, {eta} left"
        columns = self._columns()
        width = columns - len(head) - len(tail) - 6
        bar = ""
        if width >= 10:
            full = min(width, int(width * s.seen / s.total)) if s.total else width
            bar = " [" + "#" * full + "." * (width - full) + "]"
        # A line longer than the terminal wraps, and \r returns to its last row only.
        self._write(f"\r{f'{head}{bar} {tail}'[:columns - 1]}\x1b[K")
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
        if not write(self.stream, text):  # a failed stderr must not stop the batch
            self.lost_lines = True


def _clock(seconds):
    seconds = int(seconds + 0.5)
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{seconds:02}" if hours else f"{minutes}:{seconds:02}"
