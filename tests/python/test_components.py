import random
import weakref

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph

import kelvane
from reference import make_batch, graph_of_edges
from reference import EdgeSet, ForestModel, component_labels


def roots(components, vertices):
    return [components.component(v) for v in range(vertices)]


def same_partition(roots_seen, labels):
    """Equal roots exactly where the reference labels are equal."""
    pairs = {}
    for root, label in zip(roots_seen, labels):
        if pairs.setdefault(root, label) != label:
            return False
    return len(pairs) == len(set(labels))


@pytest.mark.parametrize(
    "vertices, edges, directed, expected",
    [
        (0, [], False, []),
        (1, [], False, [0]),
        (2, [(0, 1)], False, [0, 0]),
        (2, [(1, 0)], False, [0, 0]),
        (3, [(1, 2)], False, [0, 1, 1]),
        (5, [(0, 3), (1, 3), (2, 3), (3, 4)], False, [0, 0, 0, 0, 0]),
        # Directed rows hold out-neighbours only: 2 -> 1 is first met in 2's row.
        (3, [(2, 1)], True, [0, 2, 2]),
        # 3 -> 2 gives 3 rank 1; 4 -> 3 then joins the higher-ranked root 3.
        (5, [(4, 3), (3, 2)], True, [0, 1, 3, 3, 3]),
    ],
)
def test_construction_roots(vertices, edges, directed, expected):
    components = kelvane.IncrementalComponents(graph_of_edges(vertices, edges, directed))
    assert roots(components, vertices) == expected
    assert components.last_repaired_vertices == vertices


@pytest.mark.parametrize(
    "edges, records, expected",
    [
        # Equal ranks: the first endpoint's root stays the root.
        ([], [("add", 3, 2)], [0, 1, 3, 3]),
        ([], [("add", 2, 3)], [0, 1, 2, 2]),
        # 1 - 2 - 3 has root 1 of rank 1, so a singleton joins it from either side.
        ([(1, 2), (2, 3)], [("add", 0, 1)], [1, 1, 1, 1]),
        ([(1, 2), (2, 3)], [("add", 3, 0)], [1, 1, 1, 1]),
        # The rebuild of 1 - 2 - 3 after removing 2 - 3 visits ascending rows: 1 - 2 keeps root 1,
        # and the re-added 3 - 0 (first endpoint 3, both singletons of rank 0) roots 0 at 3.
        ([(1, 2), (2, 3)], [("remove", 2, 3), ("add", 3, 0)], [3, 1, 1, 3]),
    ],
)
def test_apply_roots(edges, records, expected):
    components = kelvane.IncrementalComponents(graph_of_edges(4, edges))
    components.apply(make_batch(records))
    assert roots(components, 4) == expected


def test_bridge_removal_splits_path():
    # 0 - 1 - 2 - 3, remove 1 - 2
    graph = graph_of_edges(4, [(0, 1), (1, 2), (2, 3)])
    components = kelvane.IncrementalComponents(graph)
    components.apply(make_batch([("remove", 1, 2)]))
    r = roots(components, 4)
    assert r[0] == r[1] and r[2] == r[3] and r[0] != r[2]
    assert r == [0, 0, 2, 2]
    assert components.last_repaired_vertices == 4


@pytest.mark.parametrize("directed", [False, True])
def test_removal_of_missing_edge_rebuilds_both_components(directed):
    # 0 - 1   2 - 3 - 4   5 untouched; remove the absent edge 1 - 3
    graph = graph_of_edges(6, [(0, 1), (2, 3), (3, 4)], directed)
    components = kelvane.IncrementalComponents(graph)
    before = roots(components, 6)
    components.apply(make_batch([("remove", 1, 3)]))
    assert components.last_repaired_vertices == 5
    assert roots(components, 6) == before


def test_removal_beyond_range_rebuilds_nothing_and_grows():
    graph = graph_of_edges(3, [(0, 1)])
    components = kelvane.IncrementalComponents(graph)
    components.apply(make_batch([("remove", 0, 7)]))
    assert components.last_repaired_vertices == 0
    assert graph.vertex_count == 8
    assert roots(components, 8) == [0, 0, 2, 3, 4, 5, 6, 7]


def test_add_to_new_id_grows_and_joins():
    graph = graph_of_edges(3, [(0, 1)])
    components = kelvane.IncrementalComponents(graph)
    components.apply(make_batch([("add", 1, 6)]))
    assert components.last_repaired_vertices == 0
    assert roots(components, 7) == [0, 0, 2, 3, 4, 5, 0]


@pytest.mark.parametrize(
    "records, joined",
    [
        ([("add", 1, 2), ("remove", 1, 2)], False),
        ([("add", 1, 2), ("remove", 2, 1)], False),
        ([("remove", 1, 2), ("add", 1, 2)], True),
        ([("add", 1, 2), ("remove", 1, 2), ("add", 2, 1)], True),
    ],
)
def test_add_and_remove_in_one_batch(records, joined):
    # 0 - 1   2 - 3, possibly joined by 1 - 2 when the batch starts
    start = [(0, 1), (2, 3)] + ([(1, 2)] if records[0][0] == "remove" else [])
    graph = graph_of_edges(4, start)
    components = kelvane.IncrementalComponents(graph)
    components.apply(make_batch(records))
    r = roots(components, 4)
    assert r[0] == r[1] and r[2] == r[3]
    assert (r[1] == r[2]) == joined


def test_insert_only_batch_unites_without_repairs():
    graph = graph_of_edges(8, [(0, 1)])
    components = kelvane.IncrementalComponents(graph)
    components.apply(make_batch([("add", 2, 3), ("add", 3, 4), ("add", 5, 5), ("add", 1, 2)]))
    assert components.last_repaired_vertices == 0
    assert roots(components, 8) == [0, 0, 0, 0, 0, 5, 6, 7]


def test_self_loop_changes_nothing():
    graph = graph_of_edges(3, [(1, 2)])
    components = kelvane.IncrementalComponents(graph)
    components.apply(make_batch([("add", 0, 0)]))
    assert roots(components, 3) == [0, 1, 1]
    assert components.last_repaired_vertices == 0


def test_directed_add_joins_weakly():
    graph = kelvane.Graph(6, directed=True)
    components = kelvane.IncrementalComponents(graph)
    components.apply(make_batch([("add", 3, 5)]))
    assert components.component(3) == components.component(5)
    assert components.component(4) == 4


def test_empty_batch_changes_nothing():
    graph = graph_of_edges(4, [(0, 1), (2, 3)])
    components = kelvane.IncrementalComponents(graph)
    version = graph.version
    components.apply(kelvane.UpdateBatch())
    assert graph.version == version
    assert components.last_repaired_vertices == 0
    assert roots(components, 4) == [0, 0, 2, 2]


def test_untracked_ids_are_their_own_component():
    graph = graph_of_edges(2, [(0, 1)])
    components = kelvane.IncrementalComponents(graph)
    graph.add_edge(4, 5)  # not seen by the analysis
    assert [components.component(v) for v in (4, 5, 4294967295)] == [4, 5, 4294967295]
    # The next batch tracks the new ids as singletons; the outside edge stays unseen.
    components.apply(kelvane.UpdateBatch())
    assert roots(components, 6) == [0, 0, 2, 3, 4, 5]


def test_outside_changes_are_not_seen():
    graph = graph_of_edges(4, [(0, 1), (1, 2)])
    components = kelvane.IncrementalComponents(graph)
    graph.remove_edge(1, 2)
    graph.add_edge(2, 3)
    assert roots(components, 4) == [0, 0, 0, 3]
    # A batch that touches 0's set rebuilds it from the rows it has now.
    components.apply(make_batch([("remove", 0, 3)]))
    assert components.last_repaired_vertices == 4
    assert roots(components, 4) == [0, 0, 2, 2]


def test_python_surface():
    graph = graph_of_edges(3, [(0, 1)])
    components = kelvane.IncrementalComponents(graph=graph)
    with pytest.raises(TypeError):
        components.component(v=0)
    with pytest.raises(TypeError):
        components.apply(batch=kelvane.UpdateBatch())
    for bad in (-1, 2**32, 1.0, "0", None):
        with pytest.raises(TypeError):
            components.component(bad)
    assert components.component(True) == 0
    with pytest.raises(RuntimeError, match="^$"):
        components.apply(None)
    with pytest.raises(RuntimeError, match="^$"):
        kelvane.IncrementalComponents(None)
    with pytest.raises(TypeError):
        components.apply(kelvane.WeightedUpdateBatch())
    with pytest.raises(TypeError):
        kelvane.IncrementalComponents(kelvane.UpdateBatch())
    with pytest.raises(AttributeError):
        components.last_repaired_vertices = 1
    with pytest.raises(AttributeError):
        components.extra = 1
    assert components.apply(kelvane.UpdateBatch()) is None


def test_keeps_graph_alive():
    graph = graph_of_edges(3, [(1, 2)])
    alive = weakref.ref(graph)
    components = kelvane.IncrementalComponents(graph)
    del graph
    assert alive() is not None
    components.apply(make_batch([("remove", 1, 2)]))
    assert roots(components, 3) == [0, 1, 2]
    del components
    assert alive() is None


def random_records(rng, vertex_count, edge_set, size, grow_to):
    """A mix of additions, removals of present and absent edges, self-loops and new ids. Vertices
    come in blocks of 8 with most edges inside a block, so batches touch both small sets and large
    shares of the graph."""
    present = sorted(edge_set.edges)
    records = []
    for _ in range(size):
        roll = rng.random()
        if roll < 0.35 and present:
            u, v = rng.choice(present)
            records.append(("remove", u, v) if rng.random() < 0.5 else ("remove", v, u))
        elif roll < 0.45:
            records.append(("remove", rng.randrange(grow_to), rng.randrange(grow_to)))
        elif roll < 0.5:
            u = rng.randrange(vertex_count)
            records.append(("add", u, u))
        else:
            u = rng.randrange(grow_to if rng.random() < 0.1 else vertex_count)
            block = (u // 8) * 8
            v = rng.randrange(block, block + 8) if rng.random() < 0.95 else rng.randrange(vertex_count)
            records.append(("add", u, v))
    return records


def scipy_labels(edge_set):
    n = edge_set.vertex_count
    if not edge_set.edges:
        return list(range(n))
    u, v = np.array(sorted(edge_set.edges), dtype=np.int64).T
    matrix = scipy.sparse.coo_matrix((np.ones(len(u)), (u, v)), shape=(n, n)).tocsr()
    _, labels = scipy.sparse.csgraph.connected_components(matrix, directed=edge_set.directed, connection="weak")
    return labels.tolist()


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_random_batches_match_scipy_and_model(directed, seed):
    rng = random.Random(seed)
    vertices = 160
    edge_set = EdgeSet(vertices, directed)
    initial = random_records(rng, vertices, edge_set, 120, vertices)
    edge_set.apply(initial)
    graph = kelvane.Graph(vertices, directed)
    graph.apply(make_batch(initial))
    components = kelvane.IncrementalComponents(graph)
    model = ForestModel(edge_set)
    for _ in range(40):
        n_old = edge_set.vertex_count
        before = component_labels(n_old, edge_set.edges)
        records = random_records(rng, n_old, edge_set, rng.choice([1, 3, 10, 40]), n_old + 3)
        touched = {before[x] for kind, u, v in records if kind == "remove" and u < n_old and v < n_old
                   for x in (u, v)}
        expected_repairs = sum(label in touched for label in before)
        components.apply(make_batch(records))
        edge_set.apply(records)
        model.apply(records, edge_set)
        n = edge_set.vertex_count
        assert graph.vertex_count == n
        seen = roots(components, n)
        assert same_partition(seen, scipy_labels(edge_set))
        assert components.last_repaired_vertices == expected_repairs == model.last_repaired_vertices
        assert seen == [model.find(v) for v in range(n)]
