"""No leaks: thousands of rounds of creating every object, applying, reading, failing and dropping keep
the resident size and the Python heap flat and leave the arguments' reference counts as they were."""

import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import kelvane

import surface
import wild_values

SANITIZED = bool(os.environ.get("KELVANE_SANITIZED"))
# Under the sanitizers a round costs a hundred times more, and AddressSanitizer's quarantine hides
# freed memory from the counts: a few rounds look for memory errors and reference counts only.
ROUNDS = int(os.environ.get("KELVANE_LEAK_ROUNDS", "10" if SANITIZED else "400"))
WARM_UP = 5 if SANITIZED else 600
WINDOWS = 3


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Arguments:
    """Objects passed into the module on every round; their reference counts must not move."""

    def __init__(self):
        self.timestamp = 2**40 + 1
        self.weight = 2**50 + 3
        self.damping = float("0.85")
        self.tolerance = float("1e-9")
        self.batch = kelvane.UpdateBatch()
        for u in range(0, 300, 3):
            self.batch.add(u, (u * 7 + 1) % 300, self.timestamp)
            self.batch.remove(u, (u * 5 + 2) % 300)
        self.weighted_batch = kelvane.WeightedUpdateBatch()
        for u in range(0, 300, 5):
            self.weighted_batch.add(u, (u * 3 + 1) % 300, self.weight, self.timestamp)
        self.edges = np.array([[u, (u * 11 + 3) % 300] for u in range(300)], dtype=np.uint32)
        self.edge_list = self.edges.tolist()
        self.column_src = wild_values.Column(self.edges[:, 0].copy())
        self.column_dst = wild_values.Column(self.edges[:, 1].copy())
        self.table = wild_values.Table(src=self.edges[:, 0].copy(), dst=self.edges[:, 1].copy())
        self.csr = wild_values._csr([[1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 0, 0], [0, 0, 0, 1]])
        self.bad_csr = wild_values.Attributes(indptr=[0, 5], indices=[1], shape=(1, 1))
        self.wild = [None, "x", -1, 2**70, 1.5, [1, [2]], wild_values.Attributes(to_numpy=3)]

    def tracked(self):
        return [value for name, value in vars(self).items()] + self.wild


def round_trip(arguments, directed):
    graph = kelvane.Graph(300, directed=directed)
    graph.apply(arguments.batch)
    analyses = []
    for name, entry in surface.CLASSES.items():
        if entry.build is None or not surface.has(name) or name == "IncrementalWeightedSSSP":
            continue
        analysis = entry.build(surface.On(graph))
        analysis.apply(arguments.batch)
        entry.state(analysis)
        analyses.append(analysis)
    for analysis in analyses:
        if isinstance(analysis, getattr(kelvane, "IncrementalPageRank", ())):
            analysis.apply(arguments.batch, 5, arguments.tolerance, arguments.damping)
            analysis.validate_against_full().within_tolerance
            analysis.apply_validated(arguments.batch, reference_tol=arguments.tolerance).fallback_applied
    if surface.has("WeightedGraph"):
        weighted = kelvane.WeightedGraph(300, directed=directed)
        weighted.apply(arguments.weighted_batch)
        weighted.neighbors(3), weighted.weight(0, 1)
        if surface.has("IncrementalWeightedSSSP"):
            sssp = kelvane.IncrementalWeightedSSSP(weighted, 0)
            sssp.apply(arguments.weighted_batch)
            sssp.distances
    for make in importers(arguments, directed):
        make().neighbors(1)
    for u in range(0, 300, 7):
        graph.neighbors(u)
    graph.compact()
    failing_calls(arguments, graph, analyses)


def importers(arguments, directed):
    calls = []
    if surface.has("from_numpy_edges"):
        calls += [lambda: kelvane.from_numpy_edges(arguments.edges, directed),
                  lambda: kelvane.from_numpy_edges(arguments.edge_list, directed=directed)]
    if surface.has("from_scipy_csr"):
        calls.append(lambda: kelvane.from_scipy_csr(arguments.csr, directed))
    if surface.has("from_arrow_columns"):
        calls.append(lambda: kelvane.from_arrow_columns(arguments.column_src, arguments.column_dst, directed))
    if surface.has("from_arrow_table"):
        calls.append(lambda: kelvane.from_arrow_table(arguments.table, "src", "dst", directed))
    return calls


def failing_calls(arguments, graph, analyses):
    failures = [lambda: graph.add_edge(-1, 0), lambda: graph.apply(None), lambda: kelvane.Graph(2**33),
                lambda: graph.apply(arguments.weighted_batch), lambda: graph.neighbors(arguments.wild[1])]
    for analysis in analyses:
        failures += [lambda a=analysis: a.apply(None), lambda a=analysis: a.apply(arguments.weighted_batch)]
    for wild in arguments.wild:
        failures.append(lambda w=wild: arguments.batch.add(w, 1, arguments.timestamp))
        if surface.has("from_numpy_edges"):
            failures.append(lambda w=wild: kelvane.from_numpy_edges(w))
        if surface.has("from_scipy_csr"):
            failures.append(lambda w=wild: kelvane.from_scipy_csr(w))
        if surface.has("from_arrow_columns"):
            failures.append(lambda w=wild: kelvane.from_arrow_columns(w, arguments.column_dst))
    if surface.has("from_scipy_csr"):
        failures.append(lambda: kelvane.from_scipy_csr(arguments.bad_csr))
    for failure in failures:
        try:
            failure()
        except (TypeError, ValueError, RuntimeError, OverflowError):
            pass


def test_repeated_rounds_leak_nothing():
    # A leak grows the heap in every window; caches that fill up and recycle (the interpreter's and
    # NumPy's) grow it in the first ones only, so the smallest growth of the windows is what counts.
    arguments = Arguments()
    counts_before = [sys.getrefcount(value) for value in arguments.tracked()]
    for i in range(WARM_UP):
        round_trip(arguments, directed=i % 2 == 1)
    tracemalloc.start()
    traced, resident = [], []
    for window in range(WINDOWS + 1):
        if window:
            for i in range(ROUNDS):
                round_trip(arguments, directed=i % 2 == 1)
        gc.collect()
        traced.append(tracemalloc.get_traced_memory()[0])
        resident.append(resident_bytes())
    tracemalloc.stop()
    assert [sys.getrefcount(value) for value in arguments.tracked()] == counts_before
    if not SANITIZED:
        traced_growth = min(b - a for a, b in zip(traced, traced[1:]))
        assert traced_growth < 16 << 10, traced
        resident_growth = min(b - a for a, b in zip(resident, resident[1:]))
        assert resident_growth < 1 << 20, resident


@pytest.mark.parametrize("name", [name for name, entry in surface.CLASSES.items() if entry.build and surface.has(name)])
def test_analyses_release_their_graph(name):
    graph = kelvane.WeightedGraph(3) if name == "IncrementalWeightedSSSP" else kelvane.Graph(3)
    before = sys.getrefcount(graph)
    analyses = [surface.CLASSES[name].build(surface.On(graph, graph))
                for _ in range(10)]
    assert sys.getrefcount(graph) == before + 10
    del analyses
    gc.collect()
    assert sys.getrefcount(graph) == before
