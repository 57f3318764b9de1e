"""Charts of the benchmark rows: time per batch against batch size, per benchmark and workload.

    python benchmarks/plot.py ROWS.json [FOLDER]    (or: scripts/dev bench --plot [FOLDER])

Rows whose case names a batch size ("... batch of 10,000") become curves, one per implementation; a
throughput in upd/s becomes the time of one batch (size / rate). Timed rows of the same benchmark and
workload without a batch size that measure a full computation (construction, full run, recompute,
recount) become horizontal lines: the cost a peer, or kelvane itself, pays to recompute from scratch.
"""

from __future__ import annotations

import json
import re
import sys
from collections import Counter, defaultdict
from dataclasses import dataclass
from pathlib import Path

BATCH = re.compile(r"\bbatch(?:es)? of ([\d,_]+)")
# "kelvane apply (20 batches)": the count says how often it was timed, not what was timed.
RUN_COUNT = re.compile(r"\s*\(\d[\d,_]* (?:batches|rounds|runs)\)$")
FULL_WORDS = ("construction", "full", "recompute", "recount", "from scratch")
DEFAULT_FOLDER = Path(__file__).resolve().parent / "results" / "plots"


@dataclass(frozen=True)
class Point:
    benchmark: str
    workload: str
    family: str
    implementation: str
    batch_size: int | None
    seconds: float


def workload_of(case: str) -> tuple[str, str, int | None]:
    """(workload, family, batch size) of a case. The workload is the text before 'batch of N' (the whole
    case without one); the family, the text before the first colon, ties full computations such as
    'rmat: construction' to the workloads 'rmat: insert-only', 'rmat: mixed', ..."""
    family = case.split(":", 1)[0].strip() if ":" in case else ""
    match = BATCH.search(case)
    if match:
        size = int(match.group(1).replace(",", "").replace("_", ""))
        return case[:match.start()].strip(" :,") or "batches", family, size
    return case, family, None


def points(rows: list[dict]) -> list[Point]:
    """The rows a chart can show, as seconds per batch or per full computation."""
    found = []
    for row in rows:
        value = row.get("value")
        if value is None or value <= 0:
            continue
        workload, family, size = workload_of(row["case"])
        if row["unit"] == "s":
            seconds = float(value)
        elif row["unit"] == "upd/s" and size is not None:
            seconds = size / float(value)
        else:
            continue
        if size is None and not any(word in row["case"].lower() for word in FULL_WORDS):
            continue
        found.append(Point(row["benchmark"], workload, family, RUN_COUNT.sub("", row["implementation"]).strip(),
                           size, seconds))
    return found


def group(found: list[Point]) -> dict[tuple[str, str], tuple[list[Point], list[Point]]]:
    """(benchmark, workload) -> (curve points, full-computation lines) for every workload with a curve."""
    charts: dict[tuple[str, str], tuple[list[Point], list[Point]]] = {}
    families: dict[tuple[str, str], str] = {}
    for p in found:
        if p.batch_size is not None:
            charts.setdefault((p.benchmark, p.workload), ([], []))[0].append(p)
            families[(p.benchmark, p.workload)] = p.family
    full = [p for p in found if p.batch_size is None]
    for key, (_, lines) in charts.items():
        benchmark, workload = key
        candidates = [p for p in full if p.benchmark == benchmark and p.family == families[key]]
        # "undirected full BFS" belongs to "undirected" alone when the full runs name their workload
        named = [p for p in candidates if p.workload.startswith(workload)]
        lines.extend(named or [p for p in candidates
                               if not any(p.workload.startswith(w) for b, w in charts if b == benchmark)])
    return charts


def line_label(p: Point, shared_name: bool) -> str:
    """The legend of a full computation; one whose implementation draws another line too names the
    graph it ran on ("giant component alone" in 'rmat: giant component alone (...): construction')."""
    if not shared_name:
        return f"{p.implementation} (full)"
    parts = p.workload.split(":")
    graph = parts[1].split("(", 1)[0].strip() if len(parts) > 2 else "whole graph"
    return f"{p.implementation}, {graph} (full)"


def file_name(benchmark: str, workload: str) -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", f"{benchmark} {workload}".lower()).strip("-")
    return f"{slug}.png"


def write_plots(rows: list[dict], folder: str | Path = DEFAULT_FOLDER) -> list[Path]:
    """Writes one PNG per benchmark and workload into folder; returns the paths written."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for (benchmark, workload), (curve, lines) in sorted(group(points(rows)).items()):
        figure, axes = plt.subplots(figsize=(7, 4.5))
        series: dict[str, list[Point]] = defaultdict(list)
        for p in curve:
            series[p.implementation].append(p)
        for implementation, ps in series.items():
            ps.sort(key=lambda p: p.batch_size or 0)
            recompute = any(word in implementation.lower() for word in FULL_WORDS)
            axes.plot([p.batch_size for p in ps], [p.seconds for p in ps], marker="x" if recompute else "o",
                      linestyle="--" if recompute else "-", label=implementation)
        styles = ["--", ":", "-."]
        shown = sorted(set(lines), key=lambda p: p.seconds)
        names = Counter(p.implementation for p in shown)
        for i, p in enumerate(shown):
            axes.axhline(p.seconds, linestyle=styles[i % len(styles)], color=f"C{(len(series) + i) % 10}",
                         label=line_label(p, names[p.implementation] > 1))
        axes.set_xscale("log")
        axes.set_yscale("log")
        axes.set_xlabel("batch size (updates)")
        axes.set_ylabel("seconds per batch")
        axes.set_title(f"{benchmark}: {workload}")
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize="small")
        figure.tight_layout()
        path = folder / file_name(benchmark, workload)
        figure.savefig(path, dpi=110)
        plt.close(figure)
        written.append(path)
    return written


def main(argv: list[str]) -> int:
    if not 1 <= len(argv) <= 2:
        print(__doc__, file=sys.stderr)
        return 2
    rows = json.loads(Path(argv[0]).read_text())["rows"]
    for path in write_plots(rows, argv[1] if len(argv) > 1 else DEFAULT_FOLDER):
        print(path)
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
