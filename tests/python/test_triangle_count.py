import gc
import random

import networkx as nx
import pytest

import kelvane


def graph_with(edges, vertices=0, directed=False):
    graph = kelvane.Graph(vertices, directed)
    batch = kelvane.UpdateBatch()
    for u, v in edges:
        batch.add(u, v)
    graph.apply(batch)
    return graph


def batch_of(*records):
    batch = kelvane.UpdateBatch()
    for kind, u, v in records:
        getattr(batch, kind)(u, v)
    return batch


TRIANGLE = [(0, 1), (1, 2), (0, 2)]
K4 = [(a, b) for a in range(4) for b in range(a + 1, 4)]


# Construction on fixed graphs. Self-loops are in no triangle; a directed graph counts the triangles of
# its underlying undirected graph, whatever the directions and however many of them each pair has.
@pytest.mark.parametrize(
    "edges, directed, expected",
    [
        ([], False, 0),
        (TRIANGLE, False, 1),
        (K4, False, 4),
        (TRIANGLE + [(0, 0), (1, 1), (2, 2)], False, 1),
        ([(0, 0), (0, 1), (1, 1)], False, 0),
        ([(0, 1), (1, 2), (2, 0)], True, 1),
        ([(0, 1), (1, 2), (0, 2)], True, 1),
        (TRIANGLE + [(b, a) for a, b in TRIANGLE], True, 1),
        ([(0, 1), (1, 0), (1, 2)], True, 0),
        (K4 + [(3, 3)], True, 4),
    ],
)
def test_construction(edges, directed, expected):
    assert kelvane.IncrementalTriangleCount(graph_with(edges, directed=directed)).value() == expected


# Batches applied one after another, with the value after each. Base graph, undirected:
#   0 --- 1
#    \   /
#     \ /
#      2
@pytest.mark.parametrize(
    "directed, batches, values",
    [
        # 2-3 closes nothing, then 1-3 closes {1, 2, 3}; removing 1-2 opens both triangles.
        (False, [[("add", 2, 3), ("add", 1, 3)], [("remove", 1, 2)]], [2, 0]),
        # an edge that exists, an edge that is missing
        (False, [[("add", 0, 1)], [("remove", 0, 3)], [("add", 1, 0)]], [1, 1, 1]),
        # the same edge added twice in one batch counts once; add then remove cancels
        (False, [[("add", 1, 3), ("add", 0, 3), ("add", 3, 0)]], [2]),
        (False, [[("add", 1, 3), ("add", 0, 3), ("remove", 0, 3)]], [1]),
        # removal and re-add in one batch
        (False, [[("remove", 0, 1), ("add", 1, 0)]], [1]),
        # ids beyond the vertex range close nothing
        (False, [[("add", 2, 10), ("add", 11, 12)], [("remove", 20, 1)]], [1, 1]),
        # self-loops never enter a triangle, neither when added nor when their vertex loses an edge
        (False, [[("add", 0, 0), ("add", 1, 1)], [("remove", 0, 1)], [("add", 0, 1)]], [1, 0, 1]),
        (False, [[("add", 0, 0)], [("remove", 0, 0)], [("remove", 0, 0)]], [1, 1, 1]),
        # directed: a second direction adds nothing; the pair stays adjacent until both are gone
        (True, [[("add", 1, 0)], [("remove", 0, 1)], [("remove", 1, 0)], [("add", 0, 1)]], [1, 1, 0, 1]),
        # removing 0 -> 3 while only 3 -> 0 exists changes nothing
        (True, [[("add", 3, 0), ("add", 3, 2)], [("add", 1, 3)], [("remove", 0, 3)], [("remove", 3, 0)]], [2, 4, 4, 2]),
        (True, [[("add", 2, 2), ("remove", 1, 2), ("add", 2, 1)]], [1]),
    ],
)
def test_batches(directed, batches, values):
    graph = graph_with(TRIANGLE, directed=directed)
    counter = kelvane.IncrementalTriangleCount(graph)
    seen = []
    for records in batches:
        counter.apply(batch_of(*records))
        seen.append(counter.value())
        assert counter.value() == kelvane.IncrementalTriangleCount(graph).value()
    assert seen == values


def test_batches_advance_the_graph_version_once_and_grow_it():
    graph = graph_with(TRIANGLE, vertices=3)
    counter = kelvane.IncrementalTriangleCount(graph)
    counter.apply(batch_of(("add", 0, 1), ("remove", 1, 7)))
    assert (graph.version, graph.vertex_count, graph.neighbors(1)) == (2, 8, [0, 2])
    counter.apply(kelvane.UpdateBatch())
    assert (counter.value(), graph.version) == (1, 2)


def test_changes_behind_the_counter_are_not_seen():
    graph = graph_with(TRIANGLE)
    counter = kelvane.IncrementalTriangleCount(graph)
    graph.add_edge(0, 3)
    graph.add_edge(1, 3)  # closes {0, 1, 3}, unseen
    assert counter.value() == 1
    counter.apply(batch_of(("add", 2, 3)))  # closes {0, 2, 3} and {1, 2, 3} of the current graph
    assert counter.value() == 3
    assert kelvane.IncrementalTriangleCount(graph).value() == 4

    empty = kelvane.Graph(3)
    stale = kelvane.IncrementalTriangleCount(empty)
    for u, v in TRIANGLE:
        empty.add_edge(u, v)
    stale.apply(batch_of(("remove", 0, 1)))
    assert stale.value() == 0


def test_python_surface():
    graph = graph_with(TRIANGLE)
    counter = kelvane.IncrementalTriangleCount(graph)
    with pytest.raises(TypeError):
        kelvane.IncrementalTriangleCount(graph=graph)
    with pytest.raises(TypeError):
        kelvane.IncrementalTriangleCount(kelvane.UpdateBatch())
    with pytest.raises(RuntimeError):
        kelvane.IncrementalTriangleCount(None)
    with pytest.raises(TypeError):
        counter.apply(batch=kelvane.UpdateBatch())
    with pytest.raises(TypeError):
        counter.apply(kelvane.WeightedUpdateBatch())
    with pytest.raises(RuntimeError):
        counter.apply(None)
    with pytest.raises(AttributeError):
        counter.extra = 1
    assert not hasattr(counter, "recompute")
    assert (counter.value(), graph.version) == (1, 1)


def test_keeps_its_graph_alive():
    counter = kelvane.IncrementalTriangleCount(graph_with(TRIANGLE))
    gc.collect()
    counter.apply(batch_of(("add", 2, 3), ("add", 1, 3)))
    assert counter.value() == 2


# Random batches over a small vertex range with hubs, repeated records, self-loops, ids beyond the range
# and occasional compaction (which moves rows into rewritten base rows without changing an edge). The
# reference is networkx on the same edges without direction; its triangle count ignores self-loops.
@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_random_batches_match_a_fresh_count_and_networkx(directed, seed):
    rng = random.Random(seed)
    vertices = rng.choice([6, 14, 40])
    hubs = rng.sample(range(vertices), 2)
    edges = set()

    def key(u, v):
        return (u, v) if directed else (min(u, v), max(u, v))

    def pick():
        return rng.choice(hubs) if rng.random() < 0.3 else rng.randrange(vertices + 3)

    start = [(pick(), pick()) for _ in range(rng.randrange(3 * vertices))]
    graph = graph_with(start, vertices, directed)
    edges.update(key(u, v) for u, v in start)
    counter = kelvane.IncrementalTriangleCount(graph)
    for _ in range(30):
        batch = kelvane.UpdateBatch()
        for _ in range(rng.randrange(1, 25)):
            if edges and rng.random() < 0.45:
                kind = "remove"
                u, v = rng.choice(sorted(edges))
                if rng.random() < 0.3:
                    u, v = v, u  # on a directed graph, often a missing edge whose reverse stays
                edges.discard(key(u, v))
            else:
                kind = "add"
                u, v = pick(), pick()
                edges.add(key(u, v))
            for _ in range(2 if rng.random() < 0.1 else 1):
                getattr(batch, kind)(u, v)
        counter.apply(batch)
        if rng.random() < 0.2:
            graph.compact()
        expected = sum(nx.triangles(nx.Graph(list(edges))).values()) // 3
        assert counter.value() == expected
        assert kelvane.IncrementalTriangleCount(graph).value() == expected


# A larger graph with skewed degrees (many ties among small degrees, a few hubs), built through one big
# batch and changed by another, against networkx.
@pytest.mark.parametrize("directed", [False, True])
def test_skewed_graph_matches_networkx(directed):
    rng = random.Random(7)
    vertices = 400

    def skewed():
        return min(int(rng.paretovariate(1.2)) - 1, vertices - 1)

    pairs = [(skewed(), rng.randrange(vertices)) for _ in range(6000)]
    graph = graph_with(pairs, vertices, directed)
    counter = kelvane.IncrementalTriangleCount(graph)
    assert counter.value() == sum(nx.triangles(nx.Graph(pairs)).values()) // 3

    batch = kelvane.UpdateBatch()
    edges = set(pairs) if directed else {(min(p), max(p)) for p in pairs}
    for _ in range(1500):
        u, v = rng.choice(pairs) if rng.random() < 0.5 else (skewed(), rng.randrange(vertices + 5))
        if rng.random() < 0.5:
            batch.remove(u, v)
            edges.discard((u, v) if directed else (min(u, v), max(u, v)))
        else:
            batch.add(u, v)
            edges.add((u, v) if directed else (min(u, v), max(u, v)))
    counter.apply(batch)
    assert counter.value() == sum(nx.triangles(nx.Graph(list(edges))).values()) // 3
    assert counter.value() == kelvane.IncrementalTriangleCount(graph).value()
