import gc
import heapq
import os
import random

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph

import kelvane
from reference import WeightedGraphModel, weighted_distances
from test_weighted_graph import make_batch, random_records, run_with_address_space_limit

SSSP = kelvane.IncrementalWeightedSSSP
U = 4611686018427387903  # 2**62 - 1
MAX_WEIGHT = 2**64 - 1


def graph_with(directed, vertices, records):
    graph = kelvane.WeightedGraph(vertices, directed)
    graph.apply(make_batch(records))
    return graph


def test_unreachable_is_read_on_the_class_and_on_instances():
    sssp = SSSP(kelvane.WeightedGraph(2), 0)
    assert SSSP.unreachable == sssp.unreachable == U == 2**62 - 1
    assert sssp.distances == [0, U]
    with pytest.raises(AttributeError):
        sssp.unreachable = 1
    with pytest.raises(AttributeError):
        SSSP.unreachable = 1
    with pytest.raises(AttributeError):
        sssp.distances = []


#   0 --5--> 1 --5--> 2        source 0: distances 0, 5, 10
#   \________20_______^
TRIANGLE = [("add", 0, 1, 5), ("add", 1, 2, 5), ("add", 0, 2, 20)]

TRIANGLE_BATCHES = {
    "lowered shortcut": ([("update", 0, 2, 3)], [0, 5, 3], {(0, 2): 3}),
    "raised weight": ([("update", 1, 2, 7)], [0, 5, 12], {(1, 2): 7}),
    "removal": ([("remove", 1, 2)], [0, 5, 20], {(1, 2): None}),
    "added twice, the last wins": ([("add", 0, 2, 3), ("add", 0, 2, 8)], [0, 5, 8], {(0, 2): 8}),
    "lowered then raised above the old weight": ([("add", 1, 2, 1), ("add", 1, 2, 9)], [0, 5, 14], {(1, 2): 9}),
    "same weight again": ([("add", 1, 2, 5)], [0, 5, 10], {(1, 2): 5}),
    "lowered but still longer than the path": ([("update", 0, 2, 10)], [0, 5, 10], {(0, 2): 10}),
    "reverse edge does nothing": ([("add", 2, 0, 1)], [0, 5, 10], {(2, 0): 1}),
    "removed and added back": ([("remove", 1, 2), ("add", 1, 2, 5)], [0, 5, 10], {(1, 2): 5}),
}


@pytest.mark.parametrize("records, distances, weights", TRIANGLE_BATCHES.values(), ids=TRIANGLE_BATCHES.keys())
def test_directed_triangle(records, distances, weights):
    graph = graph_with(True, 3, TRIANGLE)
    sssp = SSSP(graph, 0)
    assert sssp.distances == [0, 5, 10]
    sssp.apply(make_batch(records))
    assert sssp.distances == distances
    assert graph.version == 2
    assert {edge: graph.weight(*edge) for edge in weights} == weights


#   0 --4-- 1 --1-- 2 (new)      source 0
@pytest.mark.parametrize("new_edge", [(2, 1), (1, 2)], ids=["towards the reached end", "away from it"])
def test_undirected_added_edge_relaxes_both_ways(new_edge):
    graph = graph_with(False, 3, [("add", 0, 1, 4)])
    sssp = SSSP(graph, 0)
    sssp.apply(make_batch([("add", *new_edge, 1)]))
    assert sssp.distances == [0, 4, 5]


def test_undirected_lowered_edge_relaxes_both_ways():
    #   0 --1-- 1 --9-- 2 --1-- 3, source 3, then 1 -- 2 lowered to 2 as (2, 1) and as (1, 2)
    for u, v in [(1, 2), (2, 1)]:
        graph = graph_with(False, 4, [("add", 0, 1, 1), ("add", 1, 2, 9), ("add", 2, 3, 1)])
        sssp = SSSP(graph, 3)
        assert sssp.distances == [11, 10, 1, 0]
        sssp.apply(make_batch([("update", u, v, 2)]))
        assert sssp.distances == [4, 3, 1, 0]


# 0 --5--> 1, then from 1 edges whose sums reach, pass or just miss the sentinel.
OVERFLOW_EDGES = {
    "sum one below the sentinel": ((1, 2, U - 6), U - 1),
    "sum equal to the sentinel": ((1, 2, U - 5), U),
    "sum past the sentinel": ((1, 2, U), U),
    "largest weight": ((1, 2, MAX_WEIGHT), U),
    "largest weight from the source": ((0, 2, MAX_WEIGHT), U),
    "sentinel weight from the source": ((0, 2, U), U),
    "one below the sentinel from the source": ((0, 2, U - 1), U - 1),
}


@pytest.mark.parametrize("edge, distance", OVERFLOW_EDGES.values(), ids=OVERFLOW_EDGES.keys())
@pytest.mark.parametrize("path", ["construction", "incremental add", "lowered weight", "full run"])
def test_sums_never_pass_the_sentinel(edge, distance, path):
    u, v, w = edge
    base = [("add", 0, 1, 5)]
    if path == "construction":
        sssp = SSSP(graph_with(True, 4, base + [("add", u, v, w)]), 0)
    else:
        start = [("add", u, v, MAX_WEIGHT)] if path == "lowered weight" else []
        sssp = SSSP(graph_with(True, 4, base + start), 0)
        batch = [("add", u, v, w)] + ([("remove", 2, 3)] if path == "full run" else [])
        sssp.apply(make_batch(batch))
    assert sssp.distances == [0, 5, distance, U]


def test_chain_of_large_weights_stays_unreachable():
    half = U // 2 + 1
    graph = graph_with(True, 4, [("add", 0, 1, half), ("add", 1, 2, half), ("add", 2, 3, 0)])
    sssp = SSSP(graph, 0)
    assert sssp.distances == [0, half, U, U]
    sssp.apply(make_batch([("add", 0, 2, U - 1)]))
    assert sssp.distances == [0, half, U - 1, U - 1]


@pytest.mark.parametrize("tail, distance", [(2, 11), (3, U)], ids=["reachable tail", "unreachable tail"])
def test_add_beyond_the_range_grows_the_distances(tail, distance):
    graph = graph_with(True, 4, [("add", 0, 2, 7)])
    sssp = SSSP(graph, 0)
    sssp.apply(make_batch([("add", tail, 9, 4)]))
    assert graph.vertex_count == 10
    assert sssp.distances == [0, U, 7, U, U, U, U, U, U, distance]


def test_empty_batch_only_extends_the_distances():
    graph = graph_with(True, 3, [("add", 0, 1, 2)])
    sssp = SSSP(graph, 0)
    sssp.apply(kelvane.WeightedUpdateBatch())
    assert graph.version == 1 and sssp.distances == [0, 2, U]
    graph.apply(make_batch([("add", 1, 4, 1)]))  # behind the analysis's back
    sssp.apply(kelvane.WeightedUpdateBatch())
    assert graph.version == 2 and sssp.distances == [0, 2, U, U, U]
    sssp.recompute()
    assert sssp.distances == [0, 2, U, U, 3]


# Source 5 on a graph of 3 vertices with 0 -> 1 (1); a batch grows the range past the source; a
# second batch adds 1 -> 2 (1).
SOURCE_REACHED_LATER = {
    "incremental batch": ([("add", 5, 6, 2), ("add", 6, 1, 3)], [U, 5, U, U, U, 0, 2], [U, 5, 6, U, U, 0, 2]),
    "edge into the source": ([("add", 0, 5, 2), ("add", 5, 6, 2)], [U, U, U, U, U, 0, 2], [U, U, U, U, U, 0, 2]),
    "full run": ([("add", 5, 6, 2), ("remove", 0, 1)], [U, U, U, U, U, 0, 2], [U, U, U, U, U, 0, 2]),
}


@pytest.mark.parametrize(
    "records, distances, after_next", SOURCE_REACHED_LATER.values(), ids=SOURCE_REACHED_LATER.keys()
)
def test_source_reached_by_the_range_only_later_starts_at_zero(records, distances, after_next):
    graph = graph_with(True, 3, [("add", 0, 1, 1)])
    sssp = SSSP(graph, 5)
    assert sssp.distances == [U, U, U]
    sssp.apply(make_batch(records))
    assert sssp.distances == distances
    sssp.apply(make_batch([("add", 1, 2, 1)]))
    assert sssp.distances == after_next


def test_recompute_starts_a_source_the_graph_grew_past():
    graph = kelvane.WeightedGraph(2, True)
    sssp = SSSP(graph, 4)
    graph.apply(make_batch([("add", 4, 0, 3)]))
    assert sssp.distances == [U, U]
    sssp.recompute()
    assert sssp.distances == [3, U, U, U, 0]


#   0 --0--> 1 --0--> 2, self-loops 1 -> 1 (3) and 0 -> 0 (0)
def test_zero_weights_and_self_loops():
    graph = graph_with(True, 4, [("add", 0, 1, 0), ("add", 1, 1, 3), ("add", 1, 2, 0), ("add", 0, 0, 0)])
    sssp = SSSP(graph, 0)
    assert sssp.distances == [0, 0, 0, U]
    sssp.apply(make_batch([("add", 2, 2, 0), ("add", 3, 3, 0), ("add", 2, 3, 0)]))
    assert sssp.distances == [0, 0, 0, 0]
    undirected = graph_with(False, 2, [("add", 1, 1, 0)])
    sssp = SSSP(undirected, 1)
    sssp.apply(make_batch([("add", 0, 0, 1)]))
    assert sssp.distances == [U, 0]


def test_python_surface():
    graph = graph_with(True, 3, TRIANGLE)
    sssp = SSSP(graph=graph, source=0)
    assert sssp.distances is not sssp.distances
    sssp.distances.append(1)
    assert sssp.distances == [0, 5, 10]
    sssp.recompute()
    assert sssp.distances == [0, 5, 10]
    for call in (
        lambda: sssp.apply(batch=kelvane.WeightedUpdateBatch()),
        lambda: sssp.apply(kelvane.UpdateBatch()),
        lambda: SSSP(kelvane.Graph(3), 0),
        lambda: SSSP(graph, -1),
        lambda: SSSP(graph, 2**32),
        lambda: SSSP(graph, 0.0),
    ):
        with pytest.raises(TypeError):
            call()
    for call in (lambda: sssp.apply(None), lambda: SSSP(None, 0)):
        with pytest.raises(RuntimeError, match="^$"):
            call()
    with pytest.raises(AttributeError):
        sssp.label = "x"
    assert graph.version == 1


def test_analysis_keeps_its_graph_alive():
    sssp = SSSP(graph_with(False, 2, [("add", 0, 1, 3)]), 1)
    gc.collect()
    sssp.apply(make_batch([("add", 0, 2, 1)]))
    assert sssp.distances == [3, 0, 4]


def scipy_distances(model, source=0):
    n = model.vertex_count
    entries = [(u, v, w) for u, row in model.rows.items() for v, w in row.items()]
    rows = np.array([u for u, _, _ in entries], dtype=np.int64)
    cols = np.array([v for _, v, _ in entries], dtype=np.int64)
    weights = np.array([w for _, _, w in entries], dtype=np.float64)
    matrix = scipy.sparse.csr_array((weights, (rows, cols)), shape=(n, n))
    return [U if np.isinf(d) else int(d) for d in scipy.sparse.csgraph.dijkstra(matrix, directed=True, indices=source)]


HUGE_WEIGHTS = [0, 1, U // 3, U // 2, U - 1, U, MAX_WEIGHT]


def records_of(kind, rng, model, count):
    """Weights stay below 60 (scipy's float distances are then exact) except for "huge weights"."""
    if kind == "weight decreases":
        edges = [(u, v, w) for u, row in model.rows.items() for v, w in row.items()]
        records = []
        for _ in range(count):
            if edges and rng.random() < 0.6:
                u, v, w = rng.choice(edges)
                records.append(("update", u, v, rng.randrange(w + 1)))
            else:
                u, v = rng.randrange(model.vertex_count + 2), rng.randrange(model.vertex_count + 2)
                records.append(("add", u, v, rng.randrange(60)))
        return records
    records = random_records(rng, model.vertex_count + 2, count)
    if kind == "huge weights":
        return [(k, u, v, rng.choice(HUGE_WEIGHTS) if k != "remove" else 0) for k, u, v, _ in records]
    records = [(k, u, v, w % 60) for k, u, v, w in records]
    if kind == "insert only":
        return [r for r in records if r[0] != "remove"]
    return records


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize("kind", ["insert only", "weight decreases", "mixed", "huge weights"])
@pytest.mark.parametrize("batch_size", [1, 8, 300])
def test_distances_match_recompute_scipy_and_a_plain_dijkstra(directed, kind, batch_size):
    rng = random.Random(f"{directed}-{kind}-{batch_size}")
    start = [("add", rng.randrange(40), rng.randrange(40), rng.randrange(1, 60)) for _ in range(60)]
    model = WeightedGraphModel(40, directed)
    model.apply(start)
    graph = kelvane.WeightedGraph(40, directed)
    graph.apply(make_batch(start))
    sssp = SSSP(graph, 0)
    full = SSSP(graph, 0)
    for _ in range(max(4, 120 // batch_size)):
        records = records_of(kind, rng, model, batch_size)
        sssp.apply(make_batch([r[:3] if r[0] == "remove" else r for r in records]))
        model.apply([("add" if k == "update" else k, u, v, w) for k, u, v, w in records])
        full.recompute()
        expected = weighted_distances(model.rows, model.vertex_count, 0, U)
        assert sssp.distances == full.distances == expected
        if kind != "huge weights":
            assert expected == scipy_distances(model)


MEMORY_CASES = {
    # The 2^32 distances the first batch would need cannot be reserved: nothing changes at all.
    "no room for the distances": (4294967295, False),
    # Room for 2^28 distances (2 GiB) is reserved, the 2^28 maps (3 GiB more) are not: the graph keeps
    # the records before the failing one and the distances follow it.
    "no room for the graph": (2**28, True),
}


@pytest.mark.parametrize("vertex, earlier_records_kept", MEMORY_CASES.values(), ids=MEMORY_CASES.keys())
def test_memory_error_leaves_graph_and_distances_consistent(vertex, earlier_records_kept):
    run_with_address_space_limit(
        f"""
        graph = kelvane.WeightedGraph(3, directed=True)
        first = kelvane.WeightedUpdateBatch()
        first.add(0, 1, 5)
        graph.apply(first)
        sssp = kelvane.IncrementalWeightedSSSP(graph, 0)
        batch = kelvane.WeightedUpdateBatch()
        batch.add(1, 2, 4)
        batch.add(2, {vertex}, 1)
        batch.add(0, 2, 1)
        try:
            sssp.apply(batch)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        U = sssp.unreachable
        assert graph.vertex_count == 3
        assert graph.version == 1
        assert graph.weight(1, 2) == (4 if {earlier_records_kept} else None)
        assert graph.weight(0, 2) is None
        assert sssp.distances == ([0, 5, 9] if {earlier_records_kept} else [0, 5, U])
        later = kelvane.WeightedUpdateBatch()
        later.add(0, 2, 1)
        sssp.apply(later)
        assert sssp.distances == [0, 5, 1]
        """
    )


class DefinedSSSP:
    """The defined algorithm, step by step, over a WeightedGraphModel: the batch is classified against
    the graph before it; a removal or an increase runs Dijkstra in full, any other batch seeds the
    heads of its added edges (and a source the range has just reached) and settles from the distances
    as they stand, stale ones included."""

    def __init__(self, model, source):
        self.source = source
        self.recompute(model)

    def recompute(self, model):
        self.distances = weighted_distances(model.rows, model.vertex_count, self.source, U)

    @staticmethod
    def lengthens(model, records):
        return any(k == "remove" or (model.weight(u, v) is not None and model.weight(u, v) < w)
                   for k, u, v, w in records)

    def apply(self, model, records, full):
        """records were just applied to the model; full is lengthens() judged before that."""
        if full:
            self.recompute(model)
            return
        d = self.distances
        d.extend([U] * (model.vertex_count - len(d)))
        if not records:
            return
        heap = []
        if self.source < len(d) and d[self.source] != 0:
            d[self.source] = 0
            heap.append((0, self.source))

        def relax(a, b, w):
            if d[a] != U and w <= U - d[a] and d[a] + w < d[b]:
                d[b] = d[a] + w
                heapq.heappush(heap, (d[b], b))

        for k, u, v, _ in records:
            held = model.weight(u, v) if k != "remove" and u < len(d) and v < len(d) else None
            if held is not None:
                relax(u, v, held)
                if not model.directed:
                    relax(v, u, held)
        while heap:
            dist, x = heapq.heappop(heap)
            if dist != d[x]:
                continue
            for y, w in sorted(model.rows.get(x, {}).items()):
                relax(x, y, w)


# Longer streams on demand: KELVANE_SSSP_STREAM_LENGTH=50 runs fifty times as many batches per case.
STREAM_LENGTH = int(os.environ.get("KELVANE_SSSP_STREAM_LENGTH", "1"))


def grid_edges(rng, side, weights):
    edges = []
    for x in range(side * side):
        if x % side + 1 < side:
            edges.append((x, x + 1, rng.choice(weights)))
        if x + side < side * side:
            edges.append((x, x + side, rng.choice(weights)))
    return side * side, edges


def road_edges(rng, n, weights):
    """A long path with a few chords and dead ends: low degree, long shortest paths, many ties."""
    edges = [(x, x + 1, rng.choice(weights)) for x in range(n - 1)]
    edges += [(x, min(n - 1, x + rng.randrange(2, 30)), rng.choice(weights)) for x in rng.sample(range(n), n // 8)]
    return n, edges


def rmat_edges(rng, scale, factor, weights):
    """Hubs and many paths of equal length (few distinct weights)."""
    edges = []
    for _ in range(factor << scale):
        u = v = 0
        for _ in range(scale):
            r = rng.random()
            u, v = 2 * u + (r >= 0.76), 2 * v + (0.57 <= r < 0.76 or r >= 0.95)
        edges.append((u, v, rng.choice(weights)))
    return 1 << scale, edges


FAMILIES = {
    "grid": (False, lambda rng: grid_edges(rng, 14, range(1, 10)), range(1, 10)),
    "grid of ties and zeros": (False, lambda rng: grid_edges(rng, 12, [0, 0, 1, 1, 2]), [0, 1, 2]),
    "road": (False, lambda rng: road_edges(rng, 300, [1, 2, 3]), [1, 2, 3]),
    "rmat": (False, lambda rng: rmat_edges(rng, 8, 4, [1, 2]), [1, 2]),
    "directed grid": (True, lambda rng: grid_edges(rng, 12, range(1, 6)), range(1, 6)),
    "directed rmat": (True, lambda rng: rmat_edges(rng, 8, 4, [0, 1, 2, 3]), [0, 1, 2, 3]),
    "near the cap": (False, lambda rng: road_edges(rng, 120, [1, U // 4, U // 3]), [0, 1, U // 5, U // 2, U - 1, U]),
}


def mixed_records(rng, model, distances, weights, count):
    """Removals and increases of tight (shortest-path) and loose edges, decreases, insertions (some
    past the range), self-loops, an edge added and removed in one batch, an edge raised then lowered."""
    edges = [(u, v, w) for u, row in model.rows.items() for v, w in row.items() if u != v]
    raises = [1, 2, 7, U] if max(weights) >= U // 5 else [1, 2, 7]
    tight = [(u, v, w) for u, v, w in edges
             if distances[u] != U and u < len(distances) and v < len(distances) and distances[u] + w == distances[v]]
    records = []
    while len(records) < count:
        roll = rng.random()
        pool = tight if roll < 0.5 and tight else edges
        if roll < 0.08 or not pool:
            u, v = rng.randrange(model.vertex_count + 3), rng.randrange(model.vertex_count + 3)
            records.append(("add", u, v, rng.choice(weights)))
            continue
        u, v, w = rng.choice(pool)
        kind = rng.randrange(8)
        if kind < 3:
            records.append(("remove", u, v, 0))
        elif kind < 5:
            records.append(("update", u, v, min(MAX_WEIGHT, w + rng.choice(raises))))
        elif kind == 5:
            records.append(("update", u, v, rng.randrange(w + 1)))
        elif kind == 6:
            records += [("update", u, v, w + 3), ("update", u, v, rng.randrange(w + 2))]
        else:
            records += [("add", u, v, rng.choice(weights)), ("remove", u, v, 0)]
        if rng.random() < 0.05:
            x = rng.randrange(model.vertex_count)
            records.append(rng.choice([("add", x, x, 0), ("remove", x, x, 0)]))
    return records


def kelvane_batch(records):
    return make_batch([r[:3] if r[0] == "remove" else r for r in records])


def model_records(records):
    return [("add" if k == "update" else k, u, v, w) for k, u, v, w in records]


@pytest.mark.parametrize("family", FAMILIES, ids=FAMILIES.keys())
@pytest.mark.parametrize("batch_size", [1, 6, 40])
def test_repairs_match_recompute_scipy_and_the_defined_algorithm(family, batch_size):
    """An analysis that alone changes its graph against a plain Dijkstra, a recompute and SciPy after
    every batch; two analyses sharing a second graph, each stale whenever the other or the graph itself
    took a batch, against the defined algorithm run over the same batches."""
    directed, build, weights = FAMILIES[family]
    rng = random.Random(f"{family}-{batch_size}")
    n, edges = build(rng)
    start = [("add", u, v, w) for u, v, w in edges]
    model = WeightedGraphModel(n, directed)
    model.apply(start)
    source = rng.randrange(n)
    follower = SSSP(graph_with(directed, n, start), source)
    shared = graph_with(directed, n, start)
    sharing = [SSSP(shared, source), SSSP(shared, source)]
    defined = [DefinedSSSP(model, source), DefinedSSSP(model, source)]
    for step in range(max(12, 160 // batch_size) * STREAM_LENGTH):
        expected = weighted_distances(model.rows, model.vertex_count, source, U)
        records = mixed_records(rng, model, expected, weights, batch_size)
        full = DefinedSSSP.lengthens(model, records)
        follower.apply(kelvane_batch(records))
        model.apply(model_records(records))
        expected = weighted_distances(model.rows, model.vertex_count, source, U)
        assert follower.distances == expected, step
        if family != "near the cap":
            assert expected == scipy_distances(model, source)
        who = rng.randrange(3)
        if who == 2:
            shared.apply(kelvane_batch(records))  # behind both analyses' backs
        else:
            sharing[who].apply(kelvane_batch(records))
            defined[who].apply(model, model_records(records), full)
        if rng.random() < 0.1:
            which = rng.randrange(2)
            sharing[which].recompute()
            defined[which].recompute(model)
        assert [a.distances for a in sharing] == [d.distances for d in defined], step
    follower.recompute()
    assert follower.distances == expected
