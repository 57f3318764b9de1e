"""The parallel entry points of kelvane_ext against kelvane's own sequential classes: on seeded random
graphs (skewed degrees, many small components, isolated vertices, self-loops, far ids) every observable
value is equal for every thread count, after construction and after later batches applied to both."""

from __future__ import annotations

import gc
import io
import os

import numpy as np
import pytest
import scipy.sparse

import kelvane
import kelvane_ext

THREADS = (1, 2, 3, 8, 16, None)


def random_edges(seed: int, directed_hint: int = 0, scale: int = 12) -> np.ndarray:
    """Skewed ids (a recursive choice biased to zero bits), pairs and triangles above them, self-loops,
    isolated ids in between and one far id."""
    rng = np.random.default_rng(seed + 1000 * directed_hint)
    m = 12 << scale
    bits = (rng.random((m, 2, scale)) < 0.3).astype(np.uint32)
    skewed = (bits << np.arange(scale, dtype=np.uint32)).sum(axis=2, dtype=np.uint32)
    base = 1 << scale
    pairs = np.arange(base, base + 4 * (base // 8), 4, dtype=np.uint32)
    small = np.concatenate([np.stack([pairs, pairs + 1], axis=1), np.stack([pairs[::3] + 1, pairs[::3] + 2], axis=1)])
    loops = np.repeat(skewed[::97, :1], 2, axis=1)
    far = np.array([[3 * base + 11, 5]], dtype=np.uint32)
    return np.concatenate([skewed, small, loops, far]).astype(np.uint32)


def later_batches(seed: int, scale: int = 12, rounds: int = 3) -> list[kelvane.UpdateBatch]:
    rng = np.random.default_rng(seed)
    batches = []
    for round_ in range(rounds):
        batch = kelvane.UpdateBatch()
        size = 3000 if round_ == 1 else 20
        ids = (rng.random((size, 2)) ** 3 * (1 << scale)).astype(int)
        for (u, v), removal in zip(ids.tolist(), rng.random(size) < 0.6):
            (batch.remove if removal else batch.add)(u, v)
        batch.add(4 * (1 << scale) + round_, 1)  # a new id: PageRank falls back to a full solve
        batches.append(batch)
    return batches


@pytest.fixture(scope="module", params=[False, True], ids=["undirected", "directed"])
def edges_and_direction(request):
    return random_edges(7, int(request.param)), request.param


def twin_graphs(edges: np.ndarray, directed: bool, count: int = 2) -> list[kelvane.Graph]:
    return [kelvane.from_numpy_edges(edges, directed=directed) for _ in range(count)]


@pytest.mark.parametrize("threads", THREADS)
def test_pagerank_is_the_sequential_one_to_the_bit_through_fallbacks(edges_and_direction, threads) -> None:
    edges, directed = edges_and_direction
    sequential_graph, graph = twin_graphs(edges, directed)
    sequential = kelvane.IncrementalPageRank(sequential_graph)
    parallel = kelvane_ext.construct(kelvane.IncrementalPageRank, graph, threads=threads)
    assert type(parallel) is kelvane.IncrementalPageRank
    assert parallel.values == sequential.values
    assert parallel.last_repair_iterations == sequential.last_repair_iterations
    for batch in later_batches(3):
        sequential.apply(batch)
        parallel.apply(batch)
        assert parallel.values == sequential.values
        assert parallel.last_residual_l1 == sequential.last_residual_l1
        assert parallel.last_repaired_vertices == sequential.last_repaired_vertices
    sequential.recompute(30, 1e-10)
    kelvane_ext.recompute(parallel, 30, tol=1e-10, threads=threads)
    assert parallel.values == sequential.values
    assert parallel.last_residual_linf == sequential.last_residual_linf


def test_pagerank_damping_and_set_threads_reach_the_fallback(edges_and_direction) -> None:
    edges, directed = edges_and_direction
    sequential_graph, graph = twin_graphs(edges, directed)
    sequential = kelvane.IncrementalPageRank(sequential_graph, 0.5)
    parallel = kelvane_ext.construct(kelvane.IncrementalPageRank, graph, damping=0.5, threads=1)
    kelvane_ext.set_threads(parallel, 8)
    for batch in later_batches(4):
        sequential.apply(batch)
        parallel.apply(batch)
        assert parallel.values == sequential.values
    record = parallel.apply_validated(later_batches(5, rounds=1)[0])
    sequential.apply_validated(later_batches(5, rounds=1)[0])
    assert record.reference_iterations > 0
    assert parallel.values == sequential.values


@pytest.mark.parametrize("threads", THREADS)
def test_bfs_distances_are_the_sequential_ones(edges_and_direction, threads) -> None:
    edges, directed = edges_and_direction
    for source in (int(edges[0, 0]), 1 << 12, (1 << 12) + 1000, 3 << 12, 1 << 20):
        sequential_graph, graph = twin_graphs(edges, directed)
        sequential = kelvane.IncrementalBFS(sequential_graph, source)
        parallel = kelvane_ext.construct(kelvane.IncrementalBFS, graph, source=source, threads=threads)
        assert parallel.distances == sequential.distances
        kelvane_ext.set_threads(parallel, threads)
        for batch in later_batches(6):
            sequential.apply(batch)
            parallel.apply(batch)
            assert parallel.distances == sequential.distances
        kelvane_ext.recompute(parallel, threads=threads)
        assert parallel.distances == kelvane.IncrementalBFS(sequential_graph, source).distances


def checkpoint_bytes(graph: kelvane.Graph, analysis) -> bytes:
    buffer = io.BytesIO()
    kelvane_ext.save_to(buffer, graph, [analysis])
    return buffer.getvalue()


@pytest.mark.parametrize("threads", THREADS)
def test_component_forests_are_the_sequential_ones(edges_and_direction, threads) -> None:
    # The checkpoint holds the whole forest (parents, ranks, member rings): equal bytes, equal state.
    edges, directed = edges_and_direction
    sequential_graph, graph = twin_graphs(edges, directed)
    sequential = kelvane.IncrementalComponents(sequential_graph)
    parallel = kelvane_ext.construct(kelvane.IncrementalComponents, graph, threads=threads)
    assert np.array_equal(kelvane_ext.component_roots(parallel), kelvane_ext.component_roots(sequential))
    assert parallel.last_repaired_vertices == sequential.last_repaired_vertices == graph.vertex_count
    assert checkpoint_bytes(graph, parallel) == checkpoint_bytes(sequential_graph, sequential)
    for batch in later_batches(9):
        sequential.apply(batch)
        parallel.apply(batch)
        assert np.array_equal(kelvane_ext.component_roots(parallel), kelvane_ext.component_roots(sequential))
        assert np.array_equal(kelvane_ext.changed_vertices(parallel), kelvane_ext.changed_vertices(sequential))
        assert parallel.last_repaired_vertices == sequential.last_repaired_vertices
    assert checkpoint_bytes(graph, parallel) == checkpoint_bytes(sequential_graph, sequential)


@pytest.mark.parametrize("threads", THREADS)
def test_triangle_counts_are_the_sequential_ones(edges_and_direction, threads) -> None:
    edges, directed = edges_and_direction
    sequential_graph, graph = twin_graphs(edges, directed)
    sequential = kelvane.IncrementalTriangleCount(sequential_graph)
    parallel = kelvane_ext.construct(kelvane.IncrementalTriangleCount, graph, threads=threads)
    assert parallel.value() == sequential.value() > 0
    for batch in later_batches(8):
        sequential.apply(batch)
        parallel.apply(batch)
        assert parallel.value() == sequential.value()


def same_changes(a, b) -> bool:
    x, y = kelvane_ext.changed_vertices(a), kelvane_ext.changed_vertices(b)
    return (x is None and y is None) or (x is not None and y is not None and x.tolist() == y.tolist())


@pytest.mark.parametrize("threads", THREADS)
def test_core_numbers_and_repairs_are_the_sequential_ones(edges_and_direction, threads) -> None:
    edges, directed = edges_and_direction
    sequential_graph, graph = twin_graphs(edges, directed)
    sequential = kelvane.IncrementalKCore(sequential_graph)
    parallel = kelvane_ext.construct(kelvane.IncrementalKCore, graph, threads=threads)
    assert type(parallel) is kelvane.IncrementalKCore
    assert parallel.core == sequential.core
    assert max(parallel.core) > 3
    assert parallel.last_repaired_vertices == sequential.last_repaired_vertices
    for batch in later_batches(9):
        sequential.apply(batch)
        parallel.apply(batch)
        assert parallel.core == sequential.core
        assert parallel.last_repaired_vertices == sequential.last_repaired_vertices
        assert same_changes(parallel, sequential)
    # A change behind both analyses' backs, then a batch, then a parallel recompute.
    for target in (graph, sequential_graph):
        target.apply(later_batches(10, rounds=1)[0])
    kelvane_ext.set_threads(parallel, threads)
    for batch in later_batches(11, rounds=2):
        sequential.apply(batch)
        parallel.apply(batch)
        assert parallel.core == sequential.core
        assert parallel.last_repaired_vertices == sequential.last_repaired_vertices
    kelvane_ext.recompute(parallel, threads=threads)
    sequential.recompute()
    assert parallel.core == sequential.core == kelvane.IncrementalKCore(sequential_graph).core
    for batch in later_batches(12):
        sequential.apply(batch)
        parallel.apply(batch)
        assert parallel.core == sequential.core
        assert same_changes(parallel, sequential)


def test_a_checkpoint_of_a_parallel_k_core_repairs_like_the_sequential_one(tmp_path) -> None:
    edges = random_edges(13)
    sequential_graph, graph = twin_graphs(edges, False)
    sequential = kelvane.IncrementalKCore(sequential_graph)
    kelvane_ext.save(tmp_path / "kcore.ckpt", graph, [kelvane_ext.construct(kelvane.IncrementalKCore, graph, threads=8)])
    _, (loaded,) = kelvane_ext.load(tmp_path / "kcore.ckpt")
    assert loaded.core == sequential.core
    for batch in later_batches(14):
        sequential.apply(batch)
        loaded.apply(batch)
        assert loaded.core == sequential.core
        assert loaded.last_repaired_vertices == sequential.last_repaired_vertices
        assert same_changes(loaded, sequential)


@pytest.mark.parametrize("threads", THREADS)
def test_weighted_distances_are_dijkstras(edges_and_direction, threads) -> None:
    edges, directed = edges_and_direction
    rng = np.random.default_rng(11)
    weights = rng.integers(1, 100, len(edges), dtype=np.uint64)
    weights[::50] = 0
    for source in (int(edges[0, 0]), (1 << 12) + 1000, 1 << 20):
        sequential_graph, graph = (
            kelvane_ext.weighted_from_numpy_edges(edges, weights, directed) for _ in range(2))
        sequential = kelvane.IncrementalWeightedSSSP(sequential_graph, source)
        parallel = kelvane_ext.construct(kelvane.IncrementalWeightedSSSP, graph, source, threads=threads)
        assert parallel.distances == sequential.distances
        kelvane_ext.set_threads(parallel, threads)
        for round_ in range(3):
            batch = kelvane.WeightedUpdateBatch()
            for u, v, w in rng.integers(0, 3000, (2000 if round_ == 1 else 30, 3)).tolist():
                (batch.remove(u, v) if w % 3 == 0 else batch.add(u, v, w))
            sequential.apply(batch)
            parallel.apply(batch)
            assert parallel.distances == sequential.distances
        kelvane_ext.recompute(parallel, threads=threads)
        assert parallel.distances == sequential.distances


def rows_of(graph: kelvane.Graph) -> list[list[int]]:
    return [graph.neighbors(u) for u in range(graph.vertex_count)]


@pytest.mark.parametrize("threads", THREADS)
def test_importers_on_threads_build_the_same_graphs(edges_and_direction, threads) -> None:
    edges, directed = edges_and_direction
    expected = kelvane.from_numpy_edges(edges, directed=directed)
    built = kelvane_ext.from_numpy_edges(edges, directed, threads=threads)
    assert type(built) is kelvane.Graph
    assert built.vertex_count == expected.vertex_count
    assert built.version == expected.version
    assert rows_of(built) == rows_of(expected)
    n = int(edges.max()) + 1
    csr = scipy.sparse.csr_array((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(n, n))
    assert rows_of(kelvane_ext.from_scipy_csr(csr, directed, threads=threads)) == \
        rows_of(kelvane.from_scipy_csr(csr, directed))
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"src": edges[:, 0], "dst": edges[:, 1]})
    assert rows_of(kelvane_ext.from_arrow_table(table, directed=directed, threads=threads)) == \
        rows_of(expected)
    assert rows_of(kelvane_ext.from_arrow_columns(table["src"], table["dst"], directed, threads=threads)) == \
        rows_of(expected)
    for batch in later_batches(9):
        built.apply(batch)
        expected.apply(batch)
    assert rows_of(built) == rows_of(expected)


def test_importer_errors_are_kelvanes() -> None:
    with pytest.raises(ValueError, match=r"edge array must have shape \(N, 2\)"):
        kelvane_ext.from_numpy_edges(np.zeros((3, 3), dtype=np.uint32), threads=4)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        kelvane_ext.from_numpy_edges(np.zeros((3, 2), dtype=np.uint32), threads=0)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank, g, threads=0), ValueError, "at least 1"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank, g, threads=-3), ValueError, "at least 1"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank, g, threads=2.0), TypeError, "threads must be"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank, g, threads=True), TypeError, "threads must be"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank, g, 0.85, damping=0.5), TypeError, "multiple"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank, g, speed=1), TypeError, "unexpected keyword"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank, g, 0.85, 3), TypeError, "positional"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalBFS, g), TypeError, "missing required argument 'source'"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalBFS, g, -1), TypeError, "source must be"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalBFS, g, 2**32), TypeError, "source must be"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalBFS, g, 1.0), TypeError, "source must be"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalTriangleCount, None), TypeError, "kelvane.Graph"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalWeightedSSSP, g, 0), TypeError, "kelvane.WeightedGraph"),
    (lambda g: kelvane_ext.construct(kelvane.Graph, g), TypeError, "no parallel form"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalPageRank), TypeError, "class and the graph"),
    (lambda g: kelvane_ext.recompute(g), TypeError, "no parallel form"),
    (lambda g: kelvane_ext.recompute(kelvane.IncrementalBFS(g, 0), 5), TypeError, "positional"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalKCore, g, 3), TypeError, "positional"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalKCore, g, threads=0), ValueError, "at least 1"),
    (lambda g: kelvane_ext.recompute(kelvane.IncrementalKCore(g), threads=1.5), TypeError, "threads must be"),
    (lambda g: kelvane_ext.set_threads(kelvane.IncrementalKCore(g), -1), ValueError, "at least 1"),
    (lambda g: kelvane_ext.set_threads(kelvane.IncrementalTriangleCount(g), 2), TypeError, "no parallel form"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalComponents, g, 1), TypeError, "positional"),
    (lambda g: kelvane_ext.construct(kelvane.IncrementalComponents, g.version), TypeError, "kelvane.Graph"),
    (lambda g: kelvane_ext.recompute(kelvane.IncrementalComponents(g)), TypeError, "no parallel form"),
    (lambda g: kelvane_ext.set_threads(kelvane.IncrementalComponents(g), 2), TypeError, "no parallel form"),
    (lambda g: kelvane_ext.set_threads(kelvane.IncrementalBFS(g, 0), 0), ValueError, "at least 1"),
])
def test_bad_arguments_raise_before_any_work(call, error, message) -> None:
    graph = kelvane.from_numpy_edges(random_edges(1, scale=6))
    version = graph.version
    with pytest.raises(error, match=message):
        call(graph)
    assert graph.version == version


def test_a_constructed_analysis_keeps_its_graph_alive() -> None:
    analysis = kelvane_ext.construct(kelvane.IncrementalBFS, kelvane.from_numpy_edges(random_edges(2)), 0, threads=4)
    gc.collect()
    before = analysis.distances
    batch = kelvane.UpdateBatch()
    batch.add(0, 1 << 13)
    analysis.apply(batch)
    assert analysis.distances[1 << 13] == 1
    assert analysis.distances[: len(before)] == [min(d, 1) if i == 1 << 13 else d for i, d in enumerate(before)]


def test_threads_none_is_the_affinity_mask() -> None:
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no affinity control")
    before = os.sched_getaffinity(0)
    assert kelvane_ext.available_threads() == len(before)
    edges = random_edges(3)
    try:
        os.sched_setaffinity(0, {min(before)})
        assert kelvane_ext.available_threads() == 1
        pinned = kelvane_ext.construct(kelvane.IncrementalPageRank, kelvane.from_numpy_edges(edges)).values
    finally:
        os.sched_setaffinity(0, before)
    assert pinned == kelvane.IncrementalPageRank(kelvane.from_numpy_edges(edges)).values
