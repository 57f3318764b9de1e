import random
import weakref

import igraph
import networkx as nx
import pytest

import kelvane
from reference import make_batch, graph_of_edges
from reference import EdgeSet, component_labels, core_numbers


K4 = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


@pytest.mark.parametrize(
    "vertices, edges, expected",
    [
        (0, [], []),
        (3, [], [0, 0, 0]),
        (3, [(0, 1), (1, 2)], [1, 1, 1]),
        (3, [(0, 1), (1, 2), (2, 0)], [2, 2, 2]),
        (4, K4, [3, 3, 3, 3]),
        #   1
        #  / \
        # 0 - 2      3 hangs off 0
        # |
        # 3
        (4, [(0, 1), (1, 2), (2, 0), (0, 3)], [2, 2, 2, 1]),
        (2, [(0, 0)], [1, 0]),
        # A self-loop counts once: a triangle with a loop on 0 stays a 2-core.
        (3, [(0, 1), (1, 2), (2, 0), (0, 0)], [2, 2, 2]),
        # K4 and a path sharing vertex 3: 3 - 4 - 5
        (6, K4 + [(3, 4), (4, 5)], [3, 3, 3, 3, 1, 1]),
    ],
)
def test_construction_core_numbers(vertices, edges, expected):
    kcore = kelvane.IncrementalKCore(graph_of_edges(vertices, edges))
    assert kcore.core == expected
    assert kcore.last_repaired_vertices == vertices


def test_triangle_edge_removal_repairs_only_its_component():
    # triangle 0 - 1 - 2 and, untouched, the path 3 - 4
    graph = graph_of_edges(5, [(0, 1), (1, 2), (2, 0), (3, 4)])
    kcore = kelvane.IncrementalKCore(graph)
    kcore.apply(make_batch([("remove", 0, 1)]))
    assert kcore.core == [1, 1, 1, 1, 1]
    assert kcore.last_repaired_vertices == 3


def test_joining_components_repairs_both():
    # triangle 0 - 1 - 2, path 3 - 4 - 5 - 6, isolated 7 and 8
    graph = graph_of_edges(9, [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 6)])
    kcore = kelvane.IncrementalKCore(graph)
    kcore.apply(make_batch([("add", 2, 3)]))
    assert kcore.core == [2, 2, 2, 1, 1, 1, 1, 0, 0]
    assert kcore.last_repaired_vertices == 7


def test_split_component_counts_its_whole_former_self():
    # 0 - 1 - 2 - 3 loses 1 - 2: both halves were one component before the batch
    graph = graph_of_edges(5, [(0, 1), (1, 2), (2, 3)])
    kcore = kelvane.IncrementalKCore(graph)
    kcore.apply(make_batch([("remove", 1, 2)]))
    assert kcore.core == [1, 1, 1, 1, 0]
    assert kcore.last_repaired_vertices == 4


def test_empty_batch_changes_nothing():
    graph = graph_of_edges(3, [(0, 1)])
    kcore = kelvane.IncrementalKCore(graph)
    version = graph.version
    kcore.apply(kelvane.UpdateBatch())
    assert graph.version == version
    assert kcore.last_repaired_vertices == 0
    assert kcore.core == [1, 1, 0]


def test_add_to_new_id_extends_core():
    graph = graph_of_edges(3, [(0, 1)])
    kcore = kelvane.IncrementalKCore(graph)
    kcore.apply(make_batch([("add", 1, 5)]))
    assert kcore.core == [1, 1, 0, 0, 0, 1]
    assert kcore.last_repaired_vertices == 3
    kcore.apply(make_batch([("remove", 7, 8)]))
    assert kcore.core == [1, 1, 0, 0, 0, 1, 0, 0, 0]
    assert kcore.last_repaired_vertices == 2


@pytest.mark.parametrize(
    "vertices, edges, expected",
    [
        # A directed cycle: each vertex has in-degree 1 and out-degree 1.
        (3, [(0, 1), (1, 2), (2, 0)], [2, 2, 2]),
        (3, [(0, 1), (0, 2)], [1, 1, 1]),
        # A reciprocal pair counts twice at each end.
        (3, [(0, 1), (1, 0), (1, 2)], [2, 2, 1]),
        # A self-loop counts once as an out-edge and once as an in-edge.
        (2, [(0, 0)], [2, 0]),
    ],
)
def test_directed_core_numbers_use_in_plus_out_degree(vertices, edges, expected):
    kcore = kelvane.IncrementalKCore(graph_of_edges(vertices, edges, directed=True))
    assert kcore.core == expected


def test_directed_batches_recompute_everything():
    graph = graph_of_edges(6, [(0, 1), (1, 2)], directed=True)
    kcore = kelvane.IncrementalKCore(graph)
    kcore.apply(make_batch([("add", 2, 0)]))
    assert kcore.last_repaired_vertices == 6
    assert kcore.core == [2, 2, 2, 0, 0, 0]
    kcore.apply(make_batch([("remove", 4, 9)]))
    assert kcore.last_repaired_vertices == 10
    assert kcore.core == [2, 2, 2] + [0] * 7
    kcore.apply(kelvane.UpdateBatch())
    assert kcore.last_repaired_vertices == 0


def test_outside_changes_wait_for_recompute():
    graph = graph_of_edges(3, [(0, 1), (1, 2), (2, 0)])
    kcore = kelvane.IncrementalKCore(graph)
    graph.remove_edge(0, 1)
    graph.add_edge(3, 4)
    assert kcore.core == [2, 2, 2]
    kcore.recompute()
    assert kcore.core == [1, 1, 1, 1, 1]
    assert kcore.last_repaired_vertices == 5


def test_python_surface():
    graph = graph_of_edges(3, [(0, 1)])
    kcore = kelvane.IncrementalKCore(graph=graph)
    first, second = kcore.core, kcore.core
    assert first == second and first is not second
    first[0] = 99
    assert kcore.core == [1, 1, 0]
    with pytest.raises(TypeError):
        kcore.apply(batch=kelvane.UpdateBatch())
    with pytest.raises(RuntimeError, match="^$"):
        kcore.apply(None)
    with pytest.raises(RuntimeError, match="^$"):
        kelvane.IncrementalKCore(None)
    with pytest.raises(TypeError):
        kcore.apply(kelvane.WeightedUpdateBatch())
    for name in ("core", "last_repaired_vertices"):
        with pytest.raises(AttributeError):
            setattr(kcore, name, [])
    with pytest.raises(AttributeError):
        kcore.extra = 1
    assert kcore.recompute() is None
    assert kcore.apply(kelvane.UpdateBatch()) is None


def test_keeps_graph_alive():
    graph = graph_of_edges(3, [(1, 2)])
    alive = weakref.ref(graph)
    kcore = kelvane.IncrementalKCore(graph)
    del graph
    assert alive() is not None
    kcore.apply(make_batch([("add", 0, 1)]))
    assert kcore.core == [1, 1, 1]
    del kcore
    assert alive() is None


def random_records(rng, vertex_count, edge_set, size, grow_to, self_loops):
    """Additions (mostly inside blocks of 10 vertices, so the graph has many components), edges at three
    hubs, removals of present and absent edges, records repeated within the batch, ids beyond the range
    and, optionally, self-loops."""
    present = sorted(edge_set.edges)
    records = []
    for _ in range(size):
        roll = rng.random()
        if roll < 0.3 and present:
            u, v = rng.choice(present)
            records.append(("remove", u, v))
        elif roll < 0.38:
            records.append(("remove", rng.randrange(grow_to), rng.randrange(grow_to)))
        elif roll < 0.43 and self_loops:
            u = rng.randrange(vertex_count)
            records.append((rng.choice(["add", "add", "remove"]), u, u))
        elif roll < 0.48 and records:
            records.append(rng.choice(records))
        elif roll < 0.53:
            records.append(("add", rng.randrange(3), rng.randrange(vertex_count)))
        else:
            u = rng.randrange(grow_to if rng.random() < 0.05 else vertex_count)
            block = (u // 10) * 10
            v = rng.randrange(block, block + 10) if rng.random() < 0.97 else rng.randrange(vertex_count)
            if u != v or self_loops:
                records.append(("add", u, v))
    return [(kind, u, v) for kind, u, v in records if self_loops or u != v]


def networkx_core(edge_set):
    graph = (nx.DiGraph if edge_set.directed else nx.Graph)()
    graph.add_nodes_from(range(edge_set.vertex_count))
    graph.add_edges_from(edge_set.edges)
    core = nx.core_number(graph)
    return [core[v] for v in range(edge_set.vertex_count)]


def igraph_core(edge_set):
    graph = igraph.Graph(n=edge_set.vertex_count, edges=sorted(edge_set.edges), directed=edge_set.directed)
    return graph.coreness(mode="all")


def candidates(before, after, records):
    """Vertices of the components, before and after the batch, of every endpoint the batch names."""
    labels_before = component_labels(before.vertex_count, before.edges)
    labels_after = component_labels(after.vertex_count, after.edges)
    ends = {x for _, u, v in records for x in (u, v)}
    old = {labels_before[x] for x in ends if x < before.vertex_count}
    new = {labels_after[x] for x in ends}
    return {v for v in range(after.vertex_count)
            if (v < before.vertex_count and labels_before[v] in old) or labels_after[v] in new}


def expected_candidates(before, after, records):
    return len(candidates(before, after, records))


def assert_batch_matches(kcore, before, after, records):
    """Core numbers against networkx (or the plain peeling where self-loops are present) and against
    a fresh recompute; last_repaired_vertices against the components the batch touched."""
    core = kcore.core
    if any(u == v for u, v in after.edges):
        assert core == core_numbers(after.vertex_count, after.edges, after.directed)
    else:
        assert core == networkx_core(after)
    if after.directed:
        # Other libraries count a self-loop twice on an undirected graph, but once per direction
        # on a directed one, which is what the in- plus out-degree notion gives.
        assert core == igraph_core(after)
        assert kcore.last_repaired_vertices == (after.vertex_count if records else 0)
    else:
        assert kcore.last_repaired_vertices == expected_candidates(before, after, records)


def run_stream(kcore, edge_set, batches):
    for records in batches:
        before = edge_set.copy()
        kcore.apply(make_batch(records))
        edge_set.apply(records)
        assert_batch_matches(kcore, before, edge_set, records)


@pytest.mark.parametrize("directed, self_loops", [(False, False), (False, True), (True, False), (True, True)])
@pytest.mark.parametrize("seed", range(4))
def test_random_batches_match_references(directed, self_loops, seed):
    rng = random.Random(seed)
    vertices = 150
    edge_set = EdgeSet(vertices, directed)
    initial = random_records(rng, vertices, edge_set, 300, vertices, self_loops)
    edge_set.apply(initial)
    graph = kelvane.Graph(vertices, directed)
    graph.apply(make_batch(initial))
    kcore = kelvane.IncrementalKCore(graph)
    fresh = kelvane.IncrementalKCore(graph)
    for _ in range(30):
        before = edge_set.copy()
        records = random_records(rng, before.vertex_count, edge_set, rng.choice([1, 2, 8, 30]),
                                 before.vertex_count + 2, self_loops)
        kcore.apply(make_batch(records))
        edge_set.apply(records)
        fresh.recompute()
        assert kcore.core == fresh.core
        assert fresh.last_repaired_vertices == edge_set.vertex_count
        assert_batch_matches(kcore, before, edge_set, records)


@pytest.mark.parametrize("seed", range(3))
def test_giant_component_stream_matches_networkx(seed):
    """A power-law graph with one giant component and heavy hubs, in batches of up to 400 records that
    split and join it, against networkx after every batch."""
    rng = random.Random(seed)
    n = 1200
    edge_set = EdgeSet(n, False)
    initial = {tuple(sorted(e)) for e in nx.barabasi_albert_graph(n, 3, seed=seed).edges}
    initial |= {(0, v) for v in range(1, n, 7)}
    edge_set.apply([("add", u, v) for u, v in sorted(initial)])
    graph = graph_of_edges(n, [])
    graph.apply(make_batch([("add", u, v) for u, v in sorted(initial)]))
    kcore = kelvane.IncrementalKCore(graph)
    batches = []
    for _ in range(12):
        size = rng.choice([1, 5, 40, 400])
        records = []
        present = sorted(edge_set.edges)
        for _ in range(size):
            if rng.random() < 0.5:
                records.append(("remove",) + rng.choice(present))
            else:
                u, v = rng.randrange(n + 3), rng.randrange(n)
                if u != v:
                    records.append(("add", u, v))
        batches.append(records)
        run_stream(kcore, edge_set, [records])


def path(n):
    return [(x, x + 1) for x in range(n - 1)]


def cycle(n):
    return path(n) + [(n - 1, 0)]


def giant_with_tail():
    # a dense core of 60 vertices (every vertex joined to the next 6) with a tail 60 - 61 - 62 at 5
    dense = sorted({tuple(sorted((x, (x + d) % 60))) for x in range(60) for d in range(1, 7)})
    return dense + [(5, 60), (60, 61), (61, 62)]


STAR = [(0, x) for x in range(1, 31)]


@pytest.mark.parametrize(
    "vertices, edges, batches",
    [
        # a long path cut in the middle, then in the middle of each half, then joined again
        (400, path(400), [[("remove", 199, 200)], [("remove", 99, 100), ("remove", 299, 300)],
                          [("add", 199, 200), ("add", 100, 99), ("add", 300, 299)]]),
        # a giant component cut off its tail, from either side, and the tail put back elsewhere
        (63, giant_with_tail(), [[("remove", 5, 60)], [("remove", 61, 60)], [("add", 62, 30), ("add", 60, 61)]]),
        # a star losing its leaves one by one and in a batch, then getting them back with a triangle
        (31, STAR, [[("remove", 0, 1)], [("remove", 2, 0)], [("remove", 0, x) for x in range(3, 20)],
                    [("add", x, 0) for x in range(1, 20)] + [("add", 1, 2)]]),
        # a cycle opened (still connected), cut in two, closed again, and given chords
        (100, cycle(100), [[("remove", 0, 99)], [("remove", 49, 50)], [("add", 50, 49), ("add", 99, 0)],
                           [("add", 0, 50), ("add", 25, 75)]]),
        # repeated records, self-loops and growth in one batch
        (10, path(10), [[("add", 3, 3), ("add", 3, 3), ("remove", 3, 3), ("add", 3, 3), ("remove", 4, 5),
                         ("remove", 4, 5), ("add", 4, 5), ("add", 9, 14), ("remove", 20, 21)]]),
        # growth from a graph with no vertices at all
        (0, [], [[("add", 0, 1)], [("add", 1, 2), ("add", 2, 0), ("remove", 5, 5)], [("remove", 0, 1)]]),
    ],
    ids=["long path", "giant and tail", "star", "cycle", "repeats and growth", "from empty"],
)
def test_component_search_shapes(vertices, edges, batches):
    edge_set = EdgeSet(vertices, False)
    edge_set.apply([("add", u, v) for u, v in edges])
    kcore = kelvane.IncrementalKCore(graph_of_edges(vertices, edges))
    run_stream(kcore, edge_set, batches)


def test_changes_behind_its_back_are_seen_only_through_the_touched_components():
    """A change made through the graph leaves the numbers stale; a later batch re-peels the components
    it touches, as defined, and every other vertex keeps its stale number until recompute()."""
    # triangle 0 - 1 - 2, square 3 - 4 - 5 - 6, path 7 - 8
    edges = [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 6), (6, 3), (7, 8)]
    graph = graph_of_edges(10, edges)
    kcore = kelvane.IncrementalKCore(graph)
    graph.remove_edge(0, 1)                            # behind its back: the triangle opens
    graph.add_edge(3, 5)
    graph.add_edge(4, 6)                               # and the square becomes a complete graph
    kcore.apply(make_batch([("add", 8, 9)]))           # touches only 7 - 8 - 9
    assert kcore.core == [2, 2, 2, 2, 2, 2, 2, 1, 1, 1]
    assert kcore.last_repaired_vertices == 3
    kcore.apply(make_batch([("remove", 3, 4)]))        # the square's component, as it is now
    assert kcore.core == [2, 2, 2, 2, 2, 2, 2, 1, 1, 1]
    assert kcore.last_repaired_vertices == 4
    kcore.apply(make_batch([("add", 5, 3)]))           # an edge already there: still counted
    assert kcore.last_repaired_vertices == 4
    graph.add_edge(12, 13)
    kcore.apply(make_batch([("add", 2, 1)]))           # present already; the open triangle is re-peeled
    assert kcore.core == [1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0]
    assert kcore.last_repaired_vertices == 3
    kcore.recompute()
    assert kcore.core == [1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 0, 0, 1, 1]
    kcore.apply(make_batch([("add", 0, 2), ("add", 1, 0)]))
    assert kcore.core == [2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 0, 0, 1, 1]
    assert kcore.last_repaired_vertices == 3


@pytest.mark.parametrize("seed", range(3))
def test_stale_stream_matches_the_defined_repair(seed):
    """Batches through the analysis and through the graph interleaved: after each batch through the
    analysis, the touched components have their true numbers and the rest keep what they had."""
    rng = random.Random(seed)
    n = 120
    edge_set = EdgeSet(n, False)
    graph = kelvane.Graph(n)
    kcore = kelvane.IncrementalKCore(graph)
    model = [0] * n
    for round in range(30):
        records = random_records(rng, edge_set.vertex_count, edge_set, rng.choice([1, 3, 12]),
                                 edge_set.vertex_count + 2, self_loops=True)
        if round % 4 == 1:
            graph.apply(make_batch(records))
            edge_set.apply(records)
            continue
        if round % 8 == 7:
            kcore.recompute()
            model = core_numbers(edge_set.vertex_count, edge_set.edges, False)
        before = edge_set.copy()
        kcore.apply(make_batch(records))
        edge_set.apply(records)
        touched = candidates(before, edge_set, records)
        truth = core_numbers(edge_set.vertex_count, edge_set.edges, False)
        model = [truth[v] if v in touched else (model[v] if v < len(model) else 0)
                 for v in range(edge_set.vertex_count)]
        assert kcore.core == model
        assert kcore.last_repaired_vertices == len(touched)
