"""The examples: each runs, and the stream replay keeps its analyses equal to an independent replay."""

from __future__ import annotations

import importlib.util
import os
import io
import socket
import subprocess
import sys
from pathlib import Path

import networkx as nx
import pytest

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
SAMPLE = EXAMPLES / "sample_stream.txt"


def load(name: str):
    loader_spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(loader_spec)
    sys.modules[loader_spec.name] = module  # dataclasses resolve their annotations through sys.modules
    loader_spec.loader.exec_module(module)
    return module


replay_stream = load("replay_stream")
Record = replay_stream.Record


def run_example(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], cwd=REPO, capture_output=True, text=True, timeout=120)


def needs(script: str) -> list[pytest.MarkDecorator]:
    """The fleet example starts a Ray cluster: only where Ray is installed and loopback is the only network."""
    if script != "fleet.py":
        return []
    isolated = not ({name for _, name in socket.if_nameindex()} - {"lo"})
    ray_spec = importlib.util.find_spec("ray")
    # A bare folder named ray (Ray's own session folder under /tmp, say) is a namespace package, not Ray.
    installed = ray_spec is not None and ray_spec.origin is not None
    return [pytest.mark.skipif(not installed, reason="Ray is not installed"),
            pytest.mark.skipif(not isolated, reason="starts a Ray cluster; runs where loopback is the only network"),
            pytest.mark.skipif(bool(os.environ.get("KELVANE_SANITIZED")),
                               reason="Ray's own binaries do not run under the preloaded sanitizers")]


@pytest.mark.parametrize("script", [pytest.param(p.name, marks=needs(p.name)) for p in sorted(EXAMPLES.glob("*.py"))])
def test_example_runs(script: str) -> None:
    args = [str(SAMPLE), "--batch-size", "40"] if script == "replay_stream.py" else []
    result = run_example(str(EXAMPLES / script), *args)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip()


@pytest.mark.parametrize("line, record", [
    ("1 2", Record(1, 2, True, 0)),
    ("1 2 +", Record(1, 2, True, 0)),
    ("1 2 -", Record(1, 2, False, 0)),
    ("1 2 - 9", Record(1, 2, False, 9)),
    ("1 2 + 9", Record(1, 2, True, 9)),
    ("1 2 9", Record(1, 2, True, 9)),
    ("  7\t8  -  \n", Record(7, 8, False, 0)),
    ("4294967295 0 18446744073709551615", Record(4294967295, 0, True, 18446744073709551615)),
    ("", None),
    ("   \n", None),
    ("# 1 2", None),
    ("#comment", None),
])
def test_parse_line(line: str, record: object) -> None:
    assert replay_stream.parse_line(line, 1) == record


@pytest.mark.parametrize("line, message", [
    ("1", "expected 'u v"),
    ("1 2 x", "timestamp 'x'"),
    ("1 -2", "vertex id '-2'"),
    ("1 2.5", "vertex id '2.5'"),
    ("1 2 + 3 4", "expected 'u v"),
    ("1 2 3 +", "expected 'u v"),
    ("1 2 + +", "expected 'u v"),
    ("4294967296 1", "above 4294967295"),
    ("1 2 18446744073709551616", "above 18446744073709551615"),
    ("1 ²", "vertex id '²'"),
])
def test_parse_errors_name_the_line(line: str, message: str) -> None:
    with pytest.raises(replay_stream.StreamError, match=f"^line 12: .*{message}"):
        replay_stream.parse_line(line, 12)


def test_batches_keep_file_order_and_size() -> None:
    stream = io.StringIO("# header\n1 2\n\n2 3 -\n3 4 5\n4 5 +\n")
    batches = list(replay_stream.read_batches(stream, 3))
    assert batches == [[Record(1, 2, True), Record(2, 3, False), Record(3, 4, True, 5)], [Record(4, 5, True)]]


def model_replay(path: Path, directed: bool) -> set[tuple[int, int]]:
    """The final edge set, replayed record by record into a plain set."""
    edges: set[tuple[int, int]] = set()
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        tokens = line.split()
        if not tokens or tokens[0].startswith("#"):
            continue
        u, v = int(tokens[0]), int(tokens[1])
        pairs = {(u, v)} if directed else {(u, v), (v, u)}
        edges = edges - pairs if "-" in tokens[2:] else edges | pairs
    return edges


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("batch_size", [1, 7, 1000])
def test_replay_matches_a_plain_replay(directed: bool, batch_size: int) -> None:
    summary = replay_stream.replay(SAMPLE, batch_size, list(replay_stream.TRACKERS), directed=directed,
                                   progress=False)
    expected = model_replay(SAMPLE, directed)
    records = sum(1 for line in SAMPLE.read_text().splitlines() if line.split() and line[0] != "#")
    assert summary.records == records
    assert summary.batches == -(-records // batch_size)
    for tracker in summary.trackers:
        graph = tracker.graph
        assert graph.version == summary.batches
        assert {(u, v) for u in range(graph.vertex_count) for v in graph.neighbors(u)} == expected


def networkx_of(edges: set[tuple[int, int]], vertices: int):
    reference = nx.Graph()
    reference.add_nodes_from(range(vertices))
    reference.add_edges_from(edges)
    return reference


def check_bfs(analysis, reference, source: int) -> None:
    hops = nx.single_source_shortest_path_length(reference, source)
    unreachable = replay_stream.kelvane.IncrementalBFS.unreachable
    assert analysis.distances == [hops.get(v, unreachable) for v in range(reference.number_of_nodes())]


def check_triangles(analysis, reference, source: int) -> None:
    assert analysis.value() == sum(nx.triangles(reference).values()) // 3


def check_components(analysis, reference, source: int) -> None:
    roots = [{analysis.component(v) for v in part} for part in nx.connected_components(reference)]
    assert all(len(r) == 1 for r in roots)  # one root per networkx component
    assert len(set().union(*roots)) == len(roots)  # and a different one for each


def check_kcore(analysis, reference, source: int) -> None:
    core = nx.core_number(reference)
    assert analysis.core == [core[v] for v in range(reference.number_of_nodes())]


def check_pagerank(analysis, reference, source: int) -> None:
    expected = nx.pagerank(reference, alpha=0.85, tol=1e-12, max_iter=500)
    values = analysis.values
    assert len(values) == reference.number_of_nodes()
    assert max(abs(values[v] - expected[v]) for v in expected) < 1e-6


# How each analysis's final result is checked against networkx; every analysis of the replay needs one.
CHECKS = {"bfs": check_bfs, "triangles": check_triangles, "components": check_components, "kcore": check_kcore,
          "pagerank": check_pagerank}


@pytest.mark.parametrize("batch_size", [3, 50])
def test_replayed_analyses_match_networkx(batch_size: int) -> None:
    source = 12
    summary = replay_stream.replay(SAMPLE, batch_size, list(replay_stream.TRACKERS), source=source,
                                   progress=False)
    graph = summary.trackers[0].graph
    reference = networkx_of(model_replay(SAMPLE, False), graph.vertex_count)
    assert set(CHECKS) == set(replay_stream.TRACKERS) - {"graph"}
    for tracker in summary.trackers[1:]:
        CHECKS[tracker.name](tracker.analysis, reference, source)
        assert tracker.result()


def test_progress_bar_reaches_the_end(tmp_path: Path) -> None:
    out = io.StringIO()
    replay_stream.replay(SAMPLE, 10, ["graph"], progress=True, out=out)
    assert "\r[" + "#" * 30 + "] 100.0%" in out.getvalue()
    assert out.getvalue().endswith("\n")
    quiet = io.StringIO()
    replay_stream.replay(SAMPLE, 10, ["graph"], progress=None, out=quiet)  # not a terminal: no bar
    assert quiet.getvalue() == ""


@pytest.mark.parametrize("args, message", [
    (["--batch-size", "0"], "batch size"),
    (["--analyses", "graph,nope"], "unknown analyses ['nope']"),
    (["--source", "-1"], "source"),
])
def test_replay_refuses_bad_options(args: list[str], message: str) -> None:
    result = run_example(str(EXAMPLES / "replay_stream.py"), str(SAMPLE), *args)
    assert result.returncode == 2
    assert message in result.stderr


def test_replay_reports_a_bad_line(tmp_path: Path) -> None:
    stream = tmp_path / "bad.txt"
    stream.write_text("1 2\n# fine\n3 x\n")
    result = run_example(str(EXAMPLES / "replay_stream.py"), str(stream))
    assert result.returncode == 2
    assert "line 3: vertex id 'x'" in result.stderr
