"""Replay an edge stream from a text file in batches while keeping chosen analyses current.

    python examples/replay_stream.py examples/sample_stream.txt --batch-size 25 --analyses graph,bfs

Each line of the stream is `u v` (insert), `u v +` (insert) or `u v -` (remove), optionally followed by an
integer timestamp; blank lines and lines starting with `#` are skipped. The records are grouped into
batches of --batch-size in file order. Every analysis keeps its own graph, so each batch is applied once
per analysis and every result stays current. Long replays show a progress bar on standard error; a
summary follows at the end.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections import Counter
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

import kelvane


class StreamError(ValueError):
    """A malformed line of the stream, with its line number."""


@dataclass(frozen=True)
class Record:
    u: int
    v: int
    add: bool
    timestamp: int = 0


MAX_ID = 2**32 - 1
MAX_TIMESTAMP = 2**64 - 1


def parse_int(token: str, limit: int, what: str, number: int) -> int:
    if not (token.isascii() and token.isdigit()):
        raise StreamError(f"line {number}: {what} {token!r} is not a non-negative integer")
    value = int(token)
    if value > limit:
        raise StreamError(f"line {number}: {what} {value} is above {limit}")
    return value


def parse_line(line: str, number: int) -> Record | None:
    """The record of one line, or None for a blank or comment line."""
    tokens = line.split()
    if not tokens or tokens[0].startswith("#"):
        return None
    if len(tokens) < 2 or len(tokens) > 4:
        raise StreamError(f"line {number}: expected 'u v [+|-] [timestamp]', got {line.strip()!r}")
    u = parse_int(tokens[0], MAX_ID, "vertex id", number)
    v = parse_int(tokens[1], MAX_ID, "vertex id", number)
    rest = tokens[2:]
    add = True
    if rest and rest[0] in ("+", "-"):
        add = rest.pop(0) == "+"
    if len(rest) > 1 or (rest and rest[0] in ("+", "-")):
        raise StreamError(f"line {number}: expected 'u v [+|-] [timestamp]', got {line.strip()!r}")
    timestamp = parse_int(rest[0], MAX_TIMESTAMP, "timestamp", number) if rest else 0
    return Record(u, v, add, timestamp)


class Progress:
    """A one-line progress bar over the bytes of the stream, redrawn at most ten times a second."""

    def __init__(self, total_bytes: int, out: TextIO, enabled: bool, width: int = 30) -> None:
        self.total = max(total_bytes, 1)
        self.out, self.enabled, self.width = out, enabled, width
        self.start = self.last_draw = time.perf_counter()

    def update(self, done_bytes: int, records: int, force: bool = False) -> None:
        now = time.perf_counter()
        if not self.enabled or (not force and now - self.last_draw < 0.1):
            return
        self.last_draw = now
        fraction = min(done_bytes / self.total, 1.0)
        filled = int(fraction * self.width)
        rate = records / max(now - self.start, 1e-9)
        self.out.write(f"\r[{'#' * filled}{'.' * (self.width - filled)}] {fraction:6.1%} "
                       f"{records:,} records, {rate:,.0f}/s")
        self.out.flush()

    def finish(self, done_bytes: int, records: int) -> None:
        if self.enabled:
            self.update(done_bytes, records, force=True)
            self.out.write("\n")
            self.out.flush()


def read_batches(stream: TextIO, batch_size: int,
                 on_progress: Callable[[int, int], None] | None = None) -> Iterator[list[Record]]:
    """Groups the stream's records into lists of batch_size (the last one may be shorter)."""
    batch: list[Record] = []
    done_bytes = records = 0
    for number, line in enumerate(stream, start=1):
        done_bytes += len(line.encode())
        record = parse_line(line, number)
        if record is None:
            continue
        batch.append(record)
        records += 1
        if len(batch) == batch_size:
            yield batch
            batch = []
            if on_progress:
                on_progress(done_bytes, records)
    if batch:
        yield batch
    if on_progress:
        on_progress(done_bytes, records)


def to_batch(records: list[Record]) -> kelvane.UpdateBatch:
    batch = kelvane.UpdateBatch()
    for r in records:
        if r.add:
            batch.add(r.u, r.v, r.timestamp)
        else:
            batch.remove(r.u, r.v, r.timestamp)
    return batch


# ---------------------------------------------------------------- the analyses a replay can keep current

class Tracker:
    """One analysis on its own graph: applies every batch and reports a one-line result."""

    name = ""

    def __init__(self, directed: bool, source: int) -> None:
        self.graph = kelvane.Graph(0, directed)
        self.seconds = 0.0

    def apply(self, batch: kelvane.UpdateBatch) -> None:
        start = time.perf_counter()
        self.step(batch)
        self.seconds += time.perf_counter() - start

    def step(self, batch: kelvane.UpdateBatch) -> None:
        raise NotImplementedError

    def result(self) -> str:
        raise NotImplementedError


class GraphTracker(Tracker):
    name = "graph"

    def step(self, batch: kelvane.UpdateBatch) -> None:
        self.graph.apply(batch)

    def result(self) -> str:
        stored = sum(len(self.graph.neighbors(u)) for u in range(self.graph.vertex_count))
        return f"{self.graph.vertex_count:,} vertices, {stored:,} stored adjacency entries"


class BFSTracker(Tracker):
    name = "bfs"

    def __init__(self, directed: bool, source: int) -> None:
        super().__init__(directed, source)
        self.source = source
        self.analysis = kelvane.IncrementalBFS(self.graph, source)

    def step(self, batch: kelvane.UpdateBatch) -> None:
        self.analysis.apply(batch)

    def result(self) -> str:
        reached = [d for d in self.analysis.distances if d != kelvane.IncrementalBFS.unreachable]
        return f"{len(reached):,} vertices reachable from {self.source}, farthest at {max(reached, default=0)} hops"


class TriangleTracker(Tracker):
    name = "triangles"

    def __init__(self, directed: bool, source: int) -> None:
        super().__init__(directed, source)
        self.analysis = kelvane.IncrementalTriangleCount(self.graph)

    def step(self, batch: kelvane.UpdateBatch) -> None:
        self.analysis.apply(batch)

    def result(self) -> str:
        return f"{self.analysis.value():,} triangles"


class ComponentsTracker(Tracker):
    name = "components"

    def __init__(self, directed: bool, source: int) -> None:
        super().__init__(directed, source)
        self.analysis = kelvane.IncrementalComponents(self.graph)

    def step(self, batch: kelvane.UpdateBatch) -> None:
        self.analysis.apply(batch)

    def result(self) -> str:
        roots = Counter(self.analysis.component(v) for v in range(self.graph.vertex_count))
        largest = max(roots.values(), default=0)
        plural = "" if len(roots) == 1 else "s"
        return f"{len(roots):,} component{plural}, the largest of {largest:,} vertices"


class KCoreTracker(Tracker):
    name = "kcore"

    def __init__(self, directed: bool, source: int) -> None:
        super().__init__(directed, source)
        self.analysis = kelvane.IncrementalKCore(self.graph)

    def step(self, batch: kelvane.UpdateBatch) -> None:
        self.analysis.apply(batch)

    def result(self) -> str:
        core = self.analysis.core
        top = max(core, default=0)
        return f"degeneracy {top}, {core.count(top):,} vertices in the {top}-core"


class PageRankTracker(Tracker):
    name = "pagerank"

    def __init__(self, directed: bool, source: int) -> None:
        super().__init__(directed, source)
        self.analysis = kelvane.IncrementalPageRank(self.graph)

    def step(self, batch: kelvane.UpdateBatch) -> None:
        self.analysis.apply(batch)

    def result(self) -> str:
        values = self.analysis.values
        best = max(range(len(values)), key=values.__getitem__, default=None)
        top = "no vertices" if best is None else f"top vertex {best} ({values[best]:.4f})"
        return f"{top}, last repair touched {self.analysis.last_repaired_vertices:,} vertices"


TRACKERS: dict[str, type[Tracker]] = {
    t.name: t for t in (GraphTracker, BFSTracker, TriangleTracker, ComponentsTracker, KCoreTracker, PageRankTracker)}


# ---------------------------------------------------------------- the replay

@dataclass
class Summary:
    lines: int = 0
    records: int = 0
    removals: int = 0
    batches: int = 0
    seconds: float = 0.0
    trackers: list[Tracker] = field(default_factory=list)

    def text(self) -> str:
        rate = self.records / self.seconds if self.seconds > 0 else 0.0
        rows = [f"replayed {self.records:,} records ({self.records - self.removals:,} insertions, "
                f"{self.removals:,} removals) in {self.batches:,} batches, {self.seconds:.3f} s "
                f"({rate:,.0f} records/s)"]
        for t in self.trackers:
            rows.append(f"  {t.name:<11} {t.seconds:8.3f} s  version {t.graph.version:<6} {t.result()}")
        return "\n".join(rows)


def replay(path: Path, batch_size: int, analyses: list[str], directed: bool = False, source: int = 0,
           progress: bool | None = None, out: TextIO = sys.stderr) -> Summary:
    """Replays the stream at path; progress None shows the bar for streams above 1 MiB on a terminal."""
    if batch_size < 1:
        raise ValueError("the batch size must be at least 1")
    if not 0 <= source <= MAX_ID:
        raise ValueError(f"the source must be a vertex id in 0 .. {MAX_ID}")
    unknown = [a for a in analyses if a not in TRACKERS]
    if unknown:
        raise ValueError(f"unknown analyses {unknown}; known: {sorted(TRACKERS)}")
    summary = Summary(trackers=[TRACKERS[a](directed, source) for a in analyses])
    total = path.stat().st_size
    if progress is None:
        progress = total > 1 << 20 and out.isatty()
    bar = Progress(total, out, progress)
    start = time.perf_counter()
    with path.open() as stream:
        for records in read_batches(stream, batch_size, bar.update):
            batch = to_batch(records)
            for tracker in summary.trackers:
                tracker.apply(batch)
            summary.batches += 1
            summary.records += len(records)
            summary.removals += sum(not r.add for r in records)
    summary.seconds = time.perf_counter() - start
    bar.finish(total, summary.records)
    return summary


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("stream", type=Path, help="text file of 'u v [+|-] [timestamp]' lines")
    parser.add_argument("--batch-size", type=int, default=1000, help="records per batch (default 1000)")
    parser.add_argument("--analyses", default=",".join(TRACKERS),
                        help=f"comma-separated, from {', '.join(TRACKERS)} (default: all)")
    parser.add_argument("--directed", action="store_true", help="treat the edges as directed")
    parser.add_argument("--source", type=int, default=0, help="source vertex of the distance analyses")
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument("--progress", action="store_true", default=None, help="always show the progress bar")
    shown.add_argument("--no-progress", dest="progress", action="store_false", help="never show it")
    options = parser.parse_args(argv)
    try:
        summary = replay(options.stream, options.batch_size, [a for a in options.analyses.split(",") if a],
                         options.directed, options.source, options.progress)
    except (OSError, ValueError) as error:
        print(f"replay_stream: {error}", file=sys.stderr)
        return 2
    print(summary.text())
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
