"""kelvane_ext's arrays in and out: batches from columns and results as arrays, checked against the
module's own one-record-at-a-time calls and list results on seeded random streams."""

from __future__ import annotations

import gc
import re

import numpy as np
import pytest

import kelvane
import kelvane_ext as ke

pa = pytest.importorskip("pyarrow")

UINT32_MAX = 2**32 - 1


def random_stream(seed: int, vertices: int, batches: int, rows: int):
    """Batches of (u, v, kind) columns: a hub, ids growing past the range, removals of earlier edges."""
    rng = np.random.default_rng(seed)
    seen: list[tuple[int, int]] = []
    for b in range(batches):
        high = vertices + b * vertices // 4  # later batches name ids beyond the graph's range
        u = rng.integers(0, high, rows)
        v = rng.integers(0, high, rows)
        u[rng.random(rows) < 0.2] = 0  # a hub
        kind = np.ones(rows, dtype=np.int64)
        if seen:
            picks = rng.random(rows) < 0.3
            for i in np.flatnonzero(picks):
                u[i], v[i] = seen[rng.integers(len(seen))]
                kind[i] = 0
        seen.extend(zip(u[kind == 1].tolist(), v[kind == 1].tolist()))
        yield u, v, kind


def batch_one_by_one(u, v, kind, timestamp=None) -> kelvane.UpdateBatch:
    batch = kelvane.UpdateBatch()
    for i, (a, b, k) in enumerate(zip(u.tolist(), v.tolist(), kind.tolist())):
        t = 0 if timestamp is None else int(timestamp[i])
        (batch.add if k == 1 else batch.remove)(a, b, t)
    return batch


def adjacency(graph: kelvane.Graph) -> list[list[int]]:
    return [graph.neighbors(u) for u in range(graph.vertex_count)]


COLUMN_FORMS = {
    "int64": lambda a: np.asarray(a, dtype=np.int64),
    "uint32": lambda a: np.asarray(a, dtype=np.uint32),
    "strided uint32": lambda a: np.repeat(np.asarray(a, dtype=np.uint32), 2)[::2],
    "list": lambda a: np.asarray(a).tolist(),
    "pyarrow": lambda a: pa.array(np.asarray(a)),
    "chunked": lambda a: pa.chunked_array([pa.array(np.asarray(a)[:3]), pa.array(np.asarray(a)[3:])]),
}


@pytest.mark.parametrize("form", COLUMN_FORMS)
@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", [1, 2])
def test_batches_from_columns_and_results_as_arrays_follow_the_module(seed, directed, form):
    convert = COLUMN_FORMS[form]
    by_arrays = kelvane.Graph(30, directed)
    by_records = kelvane.Graph(30, directed)
    analyses = []
    for graph in (by_arrays, by_records):
        analyses.append((kelvane.IncrementalBFS(graph, 0), kelvane.IncrementalKCore(graph) if not directed else None,
                         kelvane.IncrementalPageRank(graph), kelvane.IncrementalComponents(graph)))
    rng = np.random.default_rng(seed)
    for step, (u, v, kind) in enumerate(random_stream(seed, 30, 8, 40)):
        timestamp = rng.integers(0, 2**63, len(u))
        from_arrays = ke.update_batch(convert(u), convert(v), kind=convert(kind), timestamp=convert(timestamp))
        from_records = batch_one_by_one(u, v, kind, timestamp)
        for (bfs, kcore, pagerank, components), batch in zip(analyses, (from_arrays, from_records)):
            bfs.apply(batch)
            if kcore is not None:
                kcore.apply(batch)
            pagerank.apply(batch)
            components.apply(batch)
        if step == 4:
            by_arrays.compact()
            by_records.compact()
        assert by_arrays.version == by_records.version
        assert adjacency(by_arrays) == adjacency(by_records)
        bfs, kcore, pagerank, components = analyses[0]
        other = analyses[1]
        assert bfs.distances == other[0].distances
        assert ke.distances(bfs).dtype == np.uint32
        assert ke.distances(bfs).tolist() == bfs.distances
        if kcore is not None:
            assert ke.core_numbers(kcore).tolist() == kcore.core == other[1].core
        values = ke.pagerank_values(pagerank)
        assert values.dtype == np.float64
        assert values.tobytes() == np.array(pagerank.values, dtype=np.float64).tobytes()
        roots = ke.component_roots(components)
        assert roots.tolist() == [components.component(x) for x in range(len(roots))]
        assert len(roots) == by_arrays.vertex_count
        ids = rng.integers(0, by_arrays.vertex_count, 17)
        assert ke.distances(bfs, ids).tolist() == [bfs.distances[i] for i in ids]
        assert ke.pagerank_values(pagerank, convert(ids)).tolist() == [pagerank.values[i] for i in ids]
        assert ke.component_roots(components, ids).tolist() == [components.component(int(i)) for i in ids]
        if kcore is not None:
            assert ke.core_numbers(kcore, ids).tolist() == [kcore.core[i] for i in ids]


def test_weighted_batches_from_columns_match_records_added_one_by_one():
    rng = np.random.default_rng(7)
    for directed in (False, True):
        by_arrays, by_records = kelvane.WeightedGraph(0, directed), kelvane.WeightedGraph(0, directed)
        sssp = kelvane.IncrementalWeightedSSSP(by_arrays, 0)
        for u, v, kind in random_stream(7, 40, 6, 300):
            weight = rng.integers(0, 50, len(u))
            by_arrays_batch = ke.weighted_update_batch(u, v, weight=weight, kind=kind)
            records = kelvane.WeightedUpdateBatch()
            for a, b, w, k in zip(u.tolist(), v.tolist(), weight.tolist(), kind.tolist()):
                if k == 1:
                    records.add(a, b, w)
                else:
                    records.remove(a, b)
            sssp.apply(by_arrays_batch)
            by_records.apply(records)
            assert by_arrays.version == by_records.version
            assert [by_arrays.neighbors(x) for x in range(by_arrays.vertex_count)] == \
                [by_records.neighbors(x) for x in range(by_records.vertex_count)]
            assert ke.distances(sssp).dtype == np.uint64
            assert ke.distances(sssp).tolist() == sssp.distances


def test_weighted_batch_defaults_weigh_one_and_removals_carry_zero():
    graph = kelvane.WeightedGraph()
    graph.apply(ke.weighted_update_batch([0, 1], [1, 2]))
    assert graph.neighbors(1) == [(0, 1), (2, 1)]
    graph.apply(ke.weighted_update_batch([0], [1], weight=[9], kind=[0]))
    assert graph.weight(0, 1) is None


NOT_AN_ID = "which is not a vertex id (an integer from 0 to 4294967295)"

REFUSED_BATCHES = [
    (dict(u=[0, -1], v=[1, 2]), ValueError, f"u element 1 is -1, {NOT_AN_ID}"),
    (dict(u=[0, 1], v=np.array([1, 2**32])), OverflowError, "v element 1 is 4294967296, which is too large"),
    (dict(u=[0, 1], v=[1.0, 2.0]), TypeError, "v holds float64 values; it must hold integers"),
    (dict(u=pa.array([0, None]), v=[1, 2]), ValueError, "u element 1 is null"),
    (dict(u=pa.chunked_array([[0], [1, None]]), v=[1, 2, 3]), ValueError, "u element 2 is null"),
    (dict(u=np.array([0, None], dtype=object), v=[1, 2]), ValueError, "u element 1 is null"),
    (dict(u=np.array([0, 1.5], dtype=object), v=[1, 2]), TypeError, "u element 1 is 1.5, a float"),
    (dict(u=[0, 1, 2], v=[1, 2]), ValueError, "v has 2 elements and u has 3; the columns must have equal length"),
    (dict(u=[0, 1], v=[1, 2], kind=[1, 2]), ValueError, "kind element 1 is 2, which is not a record kind"),
    (dict(u=[0, 1], v=[1, 2], kind=[1, -1]), ValueError, "kind element 1 is -1, which is not a record kind"),
    (dict(u=[0, 1], v=[1, 2], kind=[1]), ValueError, "kind has 1 elements and u has 2"),
    (dict(u=[0, 1], v=[1, 2], timestamp=[0, -5]), ValueError, "timestamp element 1 is -5, which is not a timestamp"),
    (dict(u=np.array([0, 2**64], dtype=object), v=[1, 2]), OverflowError, "u element 1 is 18446744073709551616"),
    (dict(u=[[0, 1]], v=[1]), ValueError, "u must be one-dimensional, not of shape (1, 2)"),
    (dict(u="01", v=[1]), TypeError, "u must be a one-dimensional array-like, not a scalar"),
    (dict(u=["a", "b"], v=[1, 2]), TypeError, "u holds <U1 values"),
]


@pytest.mark.parametrize("arguments, error, message", REFUSED_BATCHES)
def test_refused_batch_columns(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ke.update_batch(**arguments)


REFUSED_WEIGHTED = [
    (dict(u=[0, 1], v=[1, 2], weight=[1, -2]), ValueError, "weight element 1 is -2, which is not a weight"),
    (dict(u=[0, 1], v=[1, 2], weight=[1, 2.5]), ValueError, "weight element 1 is 2.5, which is not a weight"),
    (dict(u=[0, 1], v=[1, 2], weight=[1, float("nan")]), ValueError, "weight element 1 is nan"),
    (dict(u=[0, 1], v=[1, 2], weight=[1, 2.0**64]), OverflowError,
     "weight element 1 is 18446744073709551616, which is too large"),
    (dict(u=[0, 1], v=[1, 2], weight=[1]), ValueError, "weight has 1 elements and u has 2"),
    (dict(u=[0, 1], v=[1, 2], weight=pa.array([1, None])), ValueError, "weight element 1 is null"),
]


@pytest.mark.parametrize("arguments, error, message", REFUSED_WEIGHTED)
def test_refused_weighted_batch_columns(arguments, error, message):
    with pytest.raises(error, match=message):
        ke.weighted_update_batch(**arguments)


def test_empty_columns_of_any_dtype_give_empty_batches():
    graph = kelvane.Graph(2)
    graph.apply(ke.update_batch([], np.zeros(0, dtype=np.float32), kind=[], timestamp=[]))
    assert graph.version == 0
    assert ke.distances(kelvane.IncrementalBFS(graph, 0), []).tolist() == []


def test_integral_float_weights_are_accepted():
    graph = kelvane.WeightedGraph()
    graph.apply(ke.weighted_update_batch([0], [1], weight=np.array([2.0**63])))
    assert graph.weight(0, 1) == 2**63


def test_exact_columns_are_read_in_place_and_the_batch_owns_its_records():
    u = np.arange(5, dtype=np.uint32)
    v = u + 1
    batch = ke.update_batch(u, v)
    u[:] = 0  # the batch copied its records: changing the columns afterwards changes nothing
    graph = kelvane.Graph()
    graph.apply(batch)
    assert graph.neighbors(4) == [3, 5]


def results_of(graph):
    return (kelvane.IncrementalBFS(graph, 0), kelvane.IncrementalKCore(graph), kelvane.IncrementalPageRank(graph),
            kelvane.IncrementalComponents(graph))


@pytest.mark.parametrize("function, index", [(ke.distances, 0), (ke.core_numbers, 1), (ke.pagerank_values, 2),
                                              (ke.component_roots, 3)])
@pytest.mark.parametrize("vertices, error, message", [
    ([0, 4], ValueError, "vertices element 1 is 4, beyond the result's 4 entries"),
    ([0, -1], ValueError, "vertices element 1 is -1, which is not a vertex id"),
    ([2**32], OverflowError, "vertices element 0 is 4294967296, which is too large"),
    ([0.0], TypeError, "vertices holds float64 values"),
    (pa.array([1, None]), ValueError, "vertices element 1 is null"),
])
def test_refused_vertices_change_nothing(function, index, vertices, error, message):
    graph = kelvane.Graph(4)
    graph.add_edge(0, 1)
    graph.add_edge(2, 3)
    analysis = results_of(graph)[index]
    before = function(analysis).tolist()
    with pytest.raises(error, match=message):
        function(analysis, vertices)
    assert function(analysis).tolist() == before


@pytest.mark.parametrize("function", [ke.distances, ke.core_numbers, ke.pagerank_values, ke.component_roots])
@pytest.mark.parametrize("wrong", [None, 3, "bfs", kelvane.Graph(2)])
def test_results_refuse_other_objects(function, wrong):
    with pytest.raises(TypeError):
        function(wrong)


def test_result_arrays_are_fresh_copies():
    graph = kelvane.Graph(3)
    graph.add_edge(0, 1)
    bfs = kelvane.IncrementalBFS(graph, 0)
    first = ke.distances(bfs)
    first[:] = 7
    assert ke.distances(bfs).tolist() == [0, 1, UINT32_MAX]
    bfs.apply(ke.update_batch([1], [2]))
    assert first.tolist() == [7, 7, 7]
    assert ke.distances(bfs).tolist() == [0, 1, 2]


def test_component_counts_and_sizes_in_one_line():
    graph = kelvane.from_numpy_edges(np.array([[0, 1], [1, 2], [3, 4]]))
    graph.apply(ke.update_batch([6], [6]))
    roots = ke.component_roots(kelvane.IncrementalComponents(graph))
    _, sizes = np.unique(roots, return_counts=True)
    assert sorted(sizes.tolist()) == [1, 1, 2, 3]


def test_objects_pass_between_the_modules_with_collections_between():
    graphs = [kelvane.Graph(10, directed=bool(i % 2)) for i in range(4)]
    analyses = [kelvane.IncrementalBFS(g, 0) for g in graphs]
    for step in range(5):
        for i, bfs in enumerate(analyses):
            bfs.apply(ke.update_batch([step, step + 1], [step + 1, step + 2 + i]))
            gc.collect()
    del graphs
    gc.collect()
    for i, bfs in enumerate(analyses):
        assert ke.distances(bfs).tolist() == bfs.distances
    del analyses
    gc.collect()


def test_pandas_series_are_columns():
    pd = pytest.importorskip("pandas")
    graph = kelvane.Graph()
    graph.apply(ke.update_batch(pd.Series([0, 1]), pd.Series([1, 2], dtype="uint32")))
    assert graph.neighbors(1) == [0, 2]
    with pytest.raises(ValueError, match="u element 1 is null"):
        ke.update_batch(pd.Series([0, None], dtype="Int64"), [1, 2])


def test_objects_made_by_the_companion_live_as_kelvane_objects():
    # A weighted graph made by kelvane_ext is kept alive by a kelvane analysis; batches it made are
    # applied by kelvane after the columns they came from are gone.
    graph = ke.weighted_from_numpy_edges(np.array([[0, 1], [1, 2]]), np.array([4, 5]), vertex_count=4)
    sssp = kelvane.IncrementalWeightedSSSP(graph, 0)
    batches = [ke.weighted_update_batch(np.array([2]), np.array([3]), np.array([w])) for w in (9, 1)]
    del graph
    gc.collect()
    for batch in batches:
        sssp.apply(batch)
        gc.collect()
    assert ke.distances(sssp).tolist() == sssp.distances == [0, 4, 9, 10]
    assert isinstance(batches[0], kelvane.WeightedUpdateBatch)
    del sssp, batches
    gc.collect()
