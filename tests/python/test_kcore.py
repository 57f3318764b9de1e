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
    """Additions (mostly inside blocks of 10 vertices, so the graph has many components), removals of
    present and absent edges, ids beyond the range and, optionally, self-loops."""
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
            records.append(("add", u, u))
        else:
            u = rng.randrange(grow_to if rng.random() < 0.05 else vertex_count)
            block = (u // 10) * 10
            v = rng.randrange(block, block + 10) if rng.random() < 0.97 else rng.randrange(vertex_count)
            if u != v or self_loops:
                records.append(("add", u, v))
    return records


def networkx_core(edge_set):
    graph = (nx.DiGraph if edge_set.directed else nx.Graph)()
    graph.add_nodes_from(range(edge_set.vertex_count))
    graph.add_edges_from(edge_set.edges)
    core = nx.core_number(graph)
    return [core[v] for v in range(edge_set.vertex_count)]


def igraph_core(edge_set):
    graph = igraph.Graph(n=edge_set.vertex_count, edges=sorted(edge_set.edges), directed=edge_set.directed)
    return graph.coreness(mode="all")


def expected_candidates(before, after, records):
    """Vertices of the components, before and after the batch, of every endpoint the batch names."""
    labels_before = component_labels(before.vertex_count, before.edges)
    labels_after = component_labels(after.vertex_count, after.edges)
    ends = {x for _, u, v in records for x in (u, v)}
    old = {labels_before[x] for x in ends if x < before.vertex_count}
    new = {labels_after[x] for x in ends}
    count = 0
    for v in range(after.vertex_count):
        was_touched = v < before.vertex_count and labels_before[v] in old
        count += was_touched or labels_after[v] in new
    return count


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
        core = kcore.core
        assert core == fresh.core
        assert fresh.last_repaired_vertices == edge_set.vertex_count
        if self_loops:
            assert core == core_numbers(edge_set.vertex_count, edge_set.edges, directed)
        else:
            assert core == networkx_core(edge_set)
        if directed:
            # Other libraries count a self-loop twice on an undirected graph, but once per direction
            # on a directed one, which is what the in- plus out-degree notion gives.
            assert core == igraph_core(edge_set)
        if directed:
            assert kcore.last_repaired_vertices == edge_set.vertex_count
        else:
            assert kcore.last_repaired_vertices == expected_candidates(before, edge_set, records)
