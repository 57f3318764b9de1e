"""Growing the vertex range to a far id costs memory for what is written, not for the range: a graph
with one edge at id 2**28 stays a few MiB, and every read past the old range sees empty rows."""

from __future__ import annotations

import os

import numpy as np
import pytest

import kelvane

FAR = 2**28
MIB = 1 << 20

pytestmark = pytest.mark.skipif(bool(os.environ.get("KELVANE_SANITIZED")),
                                reason="under AddressSanitizer every array lives on the heap, written in full")


def resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/self/status")


def single_edge(directed: bool) -> kelvane.Graph:
    graph = kelvane.Graph(directed=directed)
    graph.add_edge(0, FAR)
    return graph


def small_batch(directed: bool) -> kelvane.Graph:
    graph = kelvane.Graph(4, directed=directed)
    batch = kelvane.UpdateBatch()
    for v in (1, 2, FAR):
        batch.add(0, v)
    batch.remove(0, 2)
    graph.apply(batch)
    return graph


def numpy_edges(directed: bool) -> kelvane.Graph:
    return kelvane.from_numpy_edges(np.array([[0, 1], [0, FAR]], dtype=np.uint32), directed=directed)


def arrow_columns(directed: bool) -> kelvane.Graph:
    pa = pytest.importorskip("pyarrow")
    return kelvane.from_arrow_columns(pa.array([0, 0], pa.uint32()), pa.array([1, FAR], pa.uint32()), directed=directed)


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("build", [single_edge, small_batch, numpy_edges, arrow_columns])
def test_far_id_costs_what_is_written(build, directed):
    before = resident_bytes()
    graph = build(directed)
    grown = resident_bytes() - before
    assert grown < 64 * MIB, f"{grown / MIB:.0f} MiB for a graph with a vertex at {FAR}"
    assert graph.vertex_count == FAR + 1
    assert graph.neighbors(FAR) == ([] if directed else [0])
    assert FAR in graph.neighbors(0)
    for v in (5, 70_000, FAR // 2, FAR - 1):
        assert graph.neighbors(v) == []
    graph.compact()
    assert resident_bytes() - before < 64 * MIB
    assert FAR in graph.neighbors(0) and graph.neighbors(FAR - 1) == []


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
def test_a_far_range_keeps_working_as_a_graph(directed):
    # After growth the range behaves as any other: edges land anywhere in it, large batches apply by
    # their net changes and compaction folds rows that grew, all still without writing the range.
    before = resident_bytes()
    graph = kelvane.Graph(FAR, directed=directed)
    assert graph.vertex_count == FAR
    rng = np.random.default_rng(7)
    ids = rng.integers(0, 2**32, size=(300, 2), dtype=np.uint64)
    expected: dict[int, set[int]] = {}
    batch = kelvane.UpdateBatch()
    for u, v in ids.tolist():
        batch.add(u, v)
        expected.setdefault(u, set()).add(v)
        if not directed:
            expected.setdefault(v, set()).add(u)
    for hub in range(8):  # rows long enough to fold
        for v in range(40):
            batch.add(hub, FAR + v)
            expected.setdefault(hub, set()).add(FAR + v)
            if not directed:
                expected.setdefault(FAR + v, set()).add(hub)
    graph.apply(batch)
    graph.compact()
    assert graph.vertex_count == int(ids.max()) + 1
    for u in expected:
        assert graph.neighbors(u) == sorted(expected[u])
    assert resident_bytes() - before < 64 * MIB


def test_weighted_graph_far_id():
    before = resident_bytes()
    graph = kelvane.WeightedGraph()
    batch = kelvane.WeightedUpdateBatch()
    batch.add(0, FAR, 9)
    graph.apply(batch)
    assert resident_bytes() - before < 64 * MIB
    assert graph.vertex_count == FAR + 1
    assert graph.weight(0, FAR) == 9 and graph.neighbors(FAR - 1) == []
