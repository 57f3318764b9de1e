"""The benchmark charts: which report rows become curves and lines, and that the PNGs are written."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
loader_spec = importlib.util.spec_from_file_location("bench_plot", REPO / "benchmarks" / "plot.py")
plot = importlib.util.module_from_spec(loader_spec)
sys.modules[loader_spec.name] = plot
loader_spec.loader.exec_module(plot)


@pytest.mark.parametrize("case, expected", [
    ("rmat: insert-only batch of 10,000", ("rmat: insert-only", "rmat", 10_000)),
    ("rmat: batch of 1", ("rmat", "rmat", 1)),
    ("batch of 1,000,000 (5 rounds)", ("batches", "", 1_000_000)),
    ("weight-decrease batch of 100", ("weight-decrease", "", 100)),
    ("rmat: construction", ("rmat: construction", "rmat", None)),
    ("full Dijkstra, 16.7M edges", ("full Dijkstra, 16.7M edges", "", None)),
])
def test_workload_of(case, expected):
    assert plot.workload_of(case) == expected


def row(benchmark, case, implementation, value, unit="s"):
    return {"benchmark": benchmark, "case": case, "implementation": implementation, "value": value, "unit": unit}


ROWS = [
    row("bfs", "rmat: construction", "igraph distances", 2.0),
    row("bfs", "rmat: construction", "kelvane", 1.0),
    row("bfs", "rmat: insert batch of 10", "kelvane apply", 1e-4),
    row("bfs", "rmat: insert batch of 1,000", "kelvane apply (3 batches)", 1e-2),
    row("bfs", "rmat: insert batch of 1,000", "speedup vs igraph", 200.0, unit="x"),
    row("bfs", "grid: construction", "igraph distances", 5.0),
    row("bfs", "grid: mixed batch of 10", "kelvane apply", 3e-4),
    row("graph", "batch of 100 (5 rounds)", "kelvane apply", 1e6, unit="upd/s"),
    row("graph", "build 1.0M edges", "kelvane apply", 0.5),
    row("graph", "memory, 1.0M distinct edges", "kelvane", 30.0, unit="B/edge"),
    row("weighted", "full Dijkstra, 1.0M edges", "scipy csgraph.dijkstra", 0.3),
    row("weighted", "weight-decrease batch of 10", "kelvane apply", 1e-4),
    row("sssp", "undirected full run", "scipy", 0.3),
    row("sssp", "directed full run", "scipy", 0.2),
    row("sssp", "undirected batch of 10", "kelvane apply", 1e-4),
    row("sssp", "undirected batch of 10", "  scipy (full)", 0.3),
    row("sssp", "directed batch of 10", "kelvane apply", 1e-4),
    row("weighted", "insert-only batch of 100", "kelvane apply", 1e-3),
    row("weighted", "insert-only batch of 100", "failed peer", None),
]


def test_rows_become_curves_and_full_lines():
    charts = plot.group(plot.points(ROWS))
    summary = {key: (sorted((p.implementation, p.batch_size, p.seconds) for p in curve),
                     sorted(p.implementation for p in lines)) for key, (curve, lines) in charts.items()}
    assert summary == {
        ("bfs", "rmat: insert"): ([("kelvane apply", 10, 1e-4), ("kelvane apply", 1000, 1e-2)],
                                  ["igraph distances", "kelvane"]),
        ("bfs", "grid: mixed"): ([("kelvane apply", 10, 3e-4)], ["igraph distances"]),
        ("graph", "batches"): ([("kelvane apply", 100, 1e-4)], []),
        ("weighted", "insert-only"): ([("kelvane apply", 100, 1e-3)], ["scipy csgraph.dijkstra"]),
        ("weighted", "weight-decrease"): ([("kelvane apply", 10, 1e-4)], ["scipy csgraph.dijkstra"]),
        # Full runs that name their workload go to that workload only.
        ("sssp", "undirected"): ([("kelvane apply", 10, 1e-4), ("scipy (full)", 10, 0.3)], ["scipy"]),
        ("sssp", "directed"): ([("kelvane apply", 10, 1e-4)], ["scipy"]),
    }


def test_write_plots(tmp_path):
    pytest.importorskip("matplotlib")
    written = plot.write_plots(ROWS, tmp_path / "charts")
    assert sorted(p.name for p in written) == ["bfs-grid-mixed.png", "bfs-rmat-insert.png", "graph-batches.png",
                                               "sssp-directed.png", "sssp-undirected.png",
                                               "weighted-insert-only.png", "weighted-weight-decrease.png"]
    for path in written:
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("case, shared, expected", [
    ("rmat: construction", False, "kelvane (full)"),
    ("rmat: construction", True, "kelvane, whole graph (full)"),
    ("rmat: giant component alone (645,935 vertices, 15.7M edges): construction", True,
     "kelvane, giant component alone (full)"),
])
def test_full_lines_of_one_implementation_name_their_graphs(case, shared, expected):
    workload, family, size = plot.workload_of(case)
    point = plot.Point("components", workload, family, "kelvane", size, 1.0)
    assert plot.line_label(point, shared) == expected
