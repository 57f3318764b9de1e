"""A one-line progress bar for long ingests, drawn on standard error when it is a terminal."""

from __future__ import annotations

import sys
import time
from typing import TextIO


class Progress:
    """Rows done out of a total (when known), with the rate; redrawn at most ten times a second."""

    def __init__(self, total_rows: int | None, enabled: bool | None = None, out: TextIO | None = None,
                 width: int = 30) -> None:
        self.out = out if out is not None else sys.stderr
        self.enabled = enabled if enabled is not None else self.out.isatty()
        self.total, self.width = total_rows, width
        self.done = 0
        self.start = self.last_draw = time.perf_counter()
        self.drawn = False

    def advance(self, rows: int) -> None:
        self.done += rows
        self._draw(force=False)

    def _draw(self, force: bool) -> None:
        now = time.perf_counter()
        if not self.enabled or (not force and now - self.last_draw < 0.1):
            return
        self.last_draw = now
        rate = self.done / max(now - self.start, 1e-9)
        if self.total:
            fraction = min(self.done / self.total, 1.0)
            filled = int(fraction * self.width)
            bar = f"[{'#' * filled}{'.' * (self.width - filled)}] {fraction:6.1%} {self.done:,}/{self.total:,} rows"
        else:
            bar = f"{self.done:,} rows"
        self.out.write(f"\ringest {bar}, {rate:,.0f} rows/s")
        self.out.flush()
        self.drawn = True

    def finish(self) -> None:
        if self.enabled:
            self._draw(force=True)
            self.out.write("\n")
            self.out.flush()
