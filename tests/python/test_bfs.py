import gc
import random
import weakref

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph

import kelvane
from reference import make_batch
from reference import UNREACHABLE_32 as U
from reference import EdgeSet, bfs_distances


def make_graph(vertices, edges, directed=False):
    graph = kelvane.Graph(vertices, directed)
    batch = kelvane.UpdateBatch()
    for u, v in edges:
        batch.add(u, v)
    graph.apply(batch)
    return graph


#   0 - 1 - 2 - 3
#   |           |
#   4 - 5 - 6 - 7
LADDER = [(0, 1), (1, 2), (2, 3), (0, 4), (4, 5), (5, 6), (6, 7), (7, 3)]
PATH_10 = [(i, i + 1) for i in range(9)]
#   0 - 1
#   |   |
#   2 - 3
SQUARE = [(0, 1), (0, 2), (1, 3), (2, 3)]


@pytest.mark.parametrize(
    "directed, vertices, edges, source, records, expected",
    [
        (False, 8, LADDER, 0, [], [0, 1, 2, 3, 1, 2, 3, 4]),
        # 2 and 3 lose their only parents; 7 keeps its parent 6.
        (False, 8, LADDER, 0, [("remove", 1, 2)], [0, 1, 6, 5, 1, 2, 3, 4]),
        (False, 8, LADDER, 0, [("remove", 2, 1)], [0, 1, 6, 5, 1, 2, 3, 4]),
        # The shortcut pulls 3 closer than before, and the decrease reaches 7.
        (False, 8, LADDER, 0, [("remove", 1, 2), ("add", 0, 3)], [0, 1, 2, 1, 1, 2, 3, 2]),
        # Five of ten vertices are stranded: the repair gives way to a full search.
        (False, 10, PATH_10, 0, [("remove", 4, 5)], [0, 1, 2, 3, 4] + [U] * 5),
        (False, 10, PATH_10, 0, [("remove", 4, 5), ("add", 9, 0)], [0, 1, 2, 3, 4, 5, 4, 3, 2, 1]),
        # Two vertices: the fallback limit is raised to one.
        (False, 2, [(0, 1)], 0, [("remove", 0, 1)], [0, U]),
        (False, 2, [(0, 1)], 1, [("remove", 0, 1), ("add", 1, 1)], [U, 0]),
        # A vertex with a second parent keeps its distance.
        (False, 4, SQUARE, 0, [("remove", 1, 3)], [0, 1, 1, 2]),
        (False, 4, SQUARE, 0, [("remove", 1, 3), ("remove", 3, 2)], [0, 1, 1, U]),
        (False, 4, SQUARE, 0, [("remove", 0, 3)], [0, 1, 1, 2]),
        # Only the last record of an edge counts.
        (False, 8, LADDER, 0, [("remove", 1, 2), ("add", 1, 2)], [0, 1, 2, 3, 1, 2, 3, 4]),
        (False, 8, LADDER, 0, [("remove", 1, 2), ("add", 2, 1)], [0, 1, 2, 3, 1, 2, 3, 4]),
        (False, 8, LADDER, 0, [("add", 0, 3), ("remove", 3, 0)], [0, 1, 2, 3, 1, 2, 3, 4]),
        (False, 8, LADDER, 0, [("add", 1, 2), ("remove", 1, 2)], [0, 1, 6, 5, 1, 2, 3, 4]),
        (False, 8, LADDER, 0, [("remove", 1, 2), ("add", 1, 2), ("remove", 2, 1)], [0, 1, 6, 5, 1, 2, 3, 4]),
        # Removing every edge of the source at once.
        (False, 8, LADDER, 0, [("remove", 0, 1), ("remove", 4, 0)], [0] + [U] * 7),
        # Directed: 0 -> 1 <- 2.
        (True, 3, [(0, 1), (2, 1)], 0, [], [0, 1, U]),
        (True, 3, [(0, 1), (2, 1)], 0, [("add", 1, 2)], [0, 1, 2]),
        (True, 3, [(0, 1), (2, 1)], 0, [("add", 2, 0)], [0, 1, U]),
        (True, 3, [(0, 1), (2, 1)], 0, [("remove", 1, 0)], [0, 1, U]),
        (True, 3, [(0, 1), (2, 1)], 2, [("remove", 1, 2)], [U, 1, 0]),
        (True, 3, [(0, 1), (2, 1)], 2, [("remove", 2, 1)], [U, U, 0]),
        (True, 3, [(0, 1), (2, 1)], 0, [("add", 1, 2), ("remove", 0, 1), ("add", 0, 2)], [0, 2, 1]),
        # Directed ladder, one way round each side: 0 -> 1 -> 2 -> 3 and 0 -> 4 -> ... -> 7 -> 3.
        (True, 8, LADDER, 0, [("remove", 1, 2)], [0, 1, U, 5, 1, 2, 3, 4]),
        (True, 8, LADDER, 0, [("remove", 1, 2), ("add", 3, 2)], [0, 1, 6, 5, 1, 2, 3, 4]),
        # Absent edges and self-loops change nothing.
        (False, 8, LADDER, 0, [("remove", 0, 7), ("remove", 5, 5), ("add", 6, 6)], [0, 1, 2, 3, 1, 2, 3, 4]),
        # Records beyond the range grow it; the new vertex is reached through a reachable endpoint.
        (False, 3, [(0, 1)], 0, [("add", 1, 6)], [0, 1, U, U, U, U, 2]),
        (False, 3, [(0, 1)], 0, [("add", 9, 2)], [0, 1] + [U] * 8),
        (False, 3, [(0, 1)], 0, [("remove", 5, 1)], [0, 1, U, U, U, U]),
        (True, 3, [(0, 1)], 0, [("add", 4, 1), ("add", 1, 3)], [0, 1, U, 2, U]),
        # A source beyond the range starts once a batch brings it into range.
        (False, 2, [(0, 1)], 4, [("add", 4, 5), ("add", 5, 6)], [U, U, U, U, 0, 1, 2]),
        (False, 2, [(0, 1)], 4, [("add", 1, 4)], [2, 1, U, U, 0]),
        (True, 2, [(0, 1)], 4, [("add", 1, 4), ("add", 4, 0)], [1, 2, U, U, 0]),
        (False, 2, [(0, 1)], 4, [("add", 1, 3)], [U, U, U, U]),
        (False, 2, [(0, 1)], 4, [("remove", 4, 0)], [U, U, U, U, 0]),
    ],
)
def test_worked_examples(directed, vertices, edges, source, records, expected):
    graph = make_graph(vertices, edges, directed)
    bfs = kelvane.IncrementalBFS(graph, source)
    bfs.apply(make_batch(records))
    assert bfs.distances == expected
    check = kelvane.IncrementalBFS(graph, source)
    assert check.distances == expected


def test_empty_batch_changes_nothing():
    graph = make_graph(8, LADDER)
    bfs = kelvane.IncrementalBFS(graph, 0)
    version = graph.version
    bfs.apply(kelvane.UpdateBatch())
    assert graph.version == version
    assert bfs.distances == [0, 1, 2, 3, 1, 2, 3, 4]


def test_apply_changes_the_graph_as_one_batch():
    graph = make_graph(8, LADDER)
    bfs = kelvane.IncrementalBFS(graph, 0)
    version = graph.version
    bfs.apply(make_batch([("remove", 1, 2), ("add", 0, 3), ("add", 8, 9)]))
    assert graph.version == version + 1
    assert graph.vertex_count == 10
    assert graph.neighbors(1) == [0]
    assert graph.neighbors(0) == [1, 3, 4]
    assert graph.neighbors(9) == [8]


def test_source_beyond_the_range_at_construction():
    graph = make_graph(3, [(0, 1)])
    bfs = kelvane.IncrementalBFS(graph, 5)
    assert bfs.distances == [U, U, U]
    graph.add_edge(5, 0)
    assert bfs.distances == [U, U, U]
    bfs.recompute()
    assert bfs.distances == [1, 2, U, U, U, 0]


def test_source_brought_into_range_by_the_graph_starts_at_the_next_apply():
    # The graph grew past the source on its own; the next apply starts the source and follows the
    # edges it gained meanwhile.
    graph = make_graph(3, [(0, 1)])
    bfs = kelvane.IncrementalBFS(graph, 5)
    graph.add_edge(5, 0)
    bfs.apply(make_batch([("add", 1, 2)]))
    assert bfs.distances == [1, 2, 3, U, U, 0]


def test_changes_made_behind_its_back_need_recompute():
    graph = make_graph(8, LADDER)
    bfs = kelvane.IncrementalBFS(graph, 0)
    graph.add_edge(7, 9)
    assert len(bfs.distances) == 8
    bfs.apply(make_batch([("remove", 5, 5)]))
    assert bfs.distances == [0, 1, 2, 3, 1, 2, 3, 4, U, U]
    bfs.recompute()
    assert bfs.distances == [0, 1, 2, 3, 1, 2, 3, 4, U, 5]


def test_one_batch_on_many_analyses():
    # Each analysis changes its own graph with the same batch.
    batch = make_batch([("remove", 1, 2), ("add", 0, 3)])
    graphs = [make_graph(8, LADDER), make_graph(8, LADDER, directed=True)]
    analyses = [kelvane.IncrementalBFS(graph, 0) for graph in graphs]
    for bfs in analyses:
        bfs.apply(batch)
    assert analyses[0].distances == [0, 1, 2, 1, 1, 2, 3, 2]
    assert analyses[1].distances == [0, 1, U, 1, 1, 2, 3, 4]


# ---------------------------------------------------------------------------------------------
# Differential: every apply against a fresh recompute and scipy's breadth-first search.


def scipy_distances(mirror, source):
    """Unweighted distances from scipy's shortest paths on the mirrored edge set."""
    n = mirror.vertex_count
    if source >= n:
        return [U] * n
    rows = [u for u, _ in mirror.edges]
    cols = [v for _, v in mirror.edges]
    matrix = scipy.sparse.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    found = scipy.sparse.csgraph.shortest_path(matrix, directed=mirror.directed, unweighted=True, indices=source)
    return [U if np.isinf(d) else int(d) for d in found]


def random_batch(rng, mirror, distances):
    def finite(x):
        return x < len(distances) and distances[x] != U

    def parent(u, v):
        return finite(u) and finite(v) and distances[u] + 1 == distances[v]

    edges = sorted(mirror.edges)
    oriented = edges if mirror.directed else edges + [(v, u) for u, v in edges]
    parent_edges = [(u, v) for u, v in oriented if parent(u, v)]
    reached = [x for x in range(len(distances)) if finite(x)]
    records = []
    for _ in range(rng.randint(1, 10)):
        roll = rng.random()
        beyond = mirror.vertex_count + 2
        if roll < 0.3 and parent_edges:
            u, v = rng.choice(parent_edges)
            records.append(("remove", u, v) if mirror.directed or rng.random() < 0.5 else ("remove", v, u))
        elif roll < 0.4 and edges:
            records.append(("remove", *rng.choice(edges)))
        elif roll < 0.6 and reached:
            # A shortcut: from a reached vertex to one at least two levels further or unreached.
            u = rng.choice(reached)
            far = [v for v in range(mirror.vertex_count) if not finite(v) or distances[v] > distances[u] + 1]
            records.append(("add", u, rng.choice(far) if far else rng.randrange(beyond)))
        elif roll < 0.75 and records:
            # Repeat an edge of this batch, the same or the opposite way, in either orientation.
            kind, u, v = rng.choice(records)
            kind = kind if rng.random() < 0.4 else ("add" if kind == "remove" else "remove")
            records.append((kind, v, u) if rng.random() < 0.5 else (kind, u, v))
        elif roll < 0.85:
            u = rng.randrange(beyond) if rng.random() < 0.2 else rng.randrange(mirror.vertex_count)
            v = u if rng.random() < 0.15 else rng.randrange(mirror.vertex_count)
            records.append(("add", u, v))
        else:
            records.append(("remove", rng.randrange(beyond), rng.randrange(mirror.vertex_count)))
    return records


@pytest.mark.parametrize(
    "seed, directed, vertices, edges, source",
    [
        (11, False, 40, 48, 0),  # sparse: removals often strand large parts
        (12, True, 40, 90, 0),
        (13, False, 30, 200, 3),  # dense: many vertices have several parents
        (14, True, 30, 260, 5),
        (15, False, 20, 30, 24),  # the source enters the range only later
        (16, True, 20, 40, 23),
        (17, False, 60, 70, 0),
    ],
)
def test_matches_recompute_and_scipy_after_every_batch(seed, directed, vertices, edges, source):
    rng = random.Random(seed)
    initial = [(rng.randrange(vertices), rng.randrange(vertices)) for _ in range(edges)]
    initial += [(x, x) for x in rng.sample(range(vertices), 3)]
    graph = make_graph(vertices, initial, directed)
    mirror = EdgeSet(vertices, directed)
    mirror.apply([("add", u, v) for u, v in initial])
    bfs = kelvane.IncrementalBFS(graph, source)
    fresh = kelvane.IncrementalBFS(graph, source)
    for _ in range(250):
        records = random_batch(rng, mirror, bfs.distances)
        version = graph.version
        bfs.apply(make_batch(records))
        mirror.apply(records)
        assert graph.version == version + 1
        assert graph.vertex_count == mirror.vertex_count
        fresh.recompute()
        expected = scipy_distances(mirror, source)
        assert fresh.distances == expected, records
        assert bfs.distances == expected, records


def test_plain_reference_agrees_with_scipy():
    # The two checkers above must not share a blind spot on self-loops and both orientations.
    rng = random.Random(5)
    for directed in (False, True):
        mirror = EdgeSet(25, directed)
        mirror.apply([("add", rng.randrange(25), rng.randrange(25)) for _ in range(40)])
        for source in (0, 7, 30):
            assert bfs_distances(25, mirror.edges, source, directed) == scipy_distances(mirror, source)


# ---------------------------------------------------------------------------------------------
# The Python surface.


def test_unreachable_on_the_class_and_on_instances():
    assert kelvane.IncrementalBFS.unreachable == 4294967295
    bfs = kelvane.IncrementalBFS(kelvane.Graph(3), 0)
    assert bfs.unreachable == 4294967295
    assert bfs.distances == [0, U, U]
    with pytest.raises(AttributeError):
        bfs.unreachable = 0
    with pytest.raises(AttributeError):
        kelvane.IncrementalBFS.unreachable = 0
    assert kelvane.IncrementalBFS.unreachable == 4294967295


def test_distances_is_a_new_read_only_list():
    bfs = kelvane.IncrementalBFS(make_graph(3, [(0, 1)]), 0)
    first = bfs.distances
    assert first is not bfs.distances
    first[0] = 7
    assert bfs.distances == [0, 1, U]
    with pytest.raises(AttributeError):
        bfs.distances = []
    with pytest.raises(AttributeError):
        bfs.extra = 1


def test_keyword_arguments_and_keep_alive():
    graph = make_graph(3, [(0, 1)])
    alive = weakref.ref(graph)
    bfs = kelvane.IncrementalBFS(graph=graph, source=True)
    del graph
    gc.collect()
    assert alive() is not None
    bfs.apply(make_batch([("add", 1, 2)]))
    assert bfs.distances == [1, 0, 1]
    del bfs
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("source", [-1, 2**32, 1.0, "0", None, [0]])
def test_constructor_rejects_bad_sources(source):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        kelvane.IncrementalBFS(kelvane.Graph(3), source)


def test_constructor_graph_argument():
    with pytest.raises(RuntimeError, match="^$"):
        kelvane.IncrementalBFS(None, 0)
    with pytest.raises(TypeError):
        kelvane.IncrementalBFS(kelvane.UpdateBatch(), 0)
    with pytest.raises(TypeError):
        kelvane.IncrementalBFS(3, 0)
    assert kelvane.IncrementalBFS(kelvane.Graph(4), 4294967295).distances == [U] * 4


def test_apply_and_recompute_arguments():
    graph = make_graph(3, [(0, 1)])
    bfs = kelvane.IncrementalBFS(graph, 0)
    version = graph.version
    with pytest.raises(RuntimeError, match="^$"):
        bfs.apply(None)
    with pytest.raises(TypeError):
        bfs.apply(kelvane.WeightedUpdateBatch())
    with pytest.raises(TypeError):
        bfs.apply(batch=make_batch([("add", 1, 2)]))
    with pytest.raises(TypeError):
        bfs.recompute(0)
    assert graph.version == version
    assert bfs.distances == [0, 1, U]


def test_batch_is_not_consumed():
    batch = make_batch([("add", 0, 1), ("add", 1, 2)])
    graph = kelvane.Graph(4)
    bfs = kelvane.IncrementalBFS(graph, 0)
    bfs.apply(batch)
    bfs.apply(batch)
    assert graph.version == 2
    assert bfs.distances == [0, 1, 2, U]
