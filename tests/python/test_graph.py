"""Graph: rows, growth, versions and compaction, checked against a plain model of edge sets."""

import os
import random
import subprocess
import sys
import textwrap

import pytest

import kelvane


def edges_of(graph):
    return {(u, v) for u in range(graph.vertex_count) for v in graph.neighbors(u)}


@pytest.fixture
def path_graph():
    # 0 - 1 - 2   (undirected)
    graph = kelvane.Graph(3)
    graph.add_edge(0, 1)
    graph.add_edge(1, 2)
    return graph


def test_empty_graph():
    graph = kelvane.Graph()
    assert (graph.vertex_count, graph.version) == (0, 0)
    assert graph.neighbors(0) == []
    assert graph.neighbors(4294967295) == []


@pytest.mark.parametrize("directed, rows", [
    (False, {1: [2], 2: [1]}),
    (True, {1: [2], 2: []}),
])
def test_single_edge(directed, rows):
    graph = kelvane.Graph(3, directed=directed)
    graph.add_edge(1, 2)
    assert {u: graph.neighbors(u) for u in rows} == rows
    assert graph.version == 1


@pytest.mark.parametrize("directed", [False, True])
def test_self_loop_is_stored_once(directed):
    graph = kelvane.Graph(1, directed=directed)
    graph.add_edge(0, 0)
    assert graph.neighbors(0) == [0]
    graph.remove_edge(0, 0)
    assert graph.neighbors(0) == []


def test_updates_grow_the_range():
    graph = kelvane.Graph(3)
    graph.add_edge(2, 5)
    assert graph.vertex_count == 6
    graph.remove_edge(9, 1)
    assert graph.vertex_count == 10
    assert edges_of(graph) == {(2, 5), (5, 2)}
    assert graph.version == 2


def test_no_op_updates_still_count_a_version(path_graph):
    before = edges_of(path_graph)
    path_graph.add_edge(0, 1)
    path_graph.remove_edge(0, 2)
    assert edges_of(path_graph) == before
    assert path_graph.version == 4


def test_empty_batch_changes_nothing(path_graph):
    path_graph.apply(kelvane.UpdateBatch())
    assert path_graph.version == 2


def test_rows_are_ascending_whatever_the_order():
    graph = kelvane.Graph(8, directed=True)
    for v in (7, 3, 5):
        graph.add_edge(1, v)
    assert graph.neighbors(1) == [3, 5, 7]


def test_neighbors_returns_a_fresh_list(path_graph):
    first = path_graph.neighbors(1)
    first.append(99)
    second = path_graph.neighbors(1)
    assert second == [0, 2] and first is not second
    assert kelvane.Graph(2).neighbors(0) is not kelvane.Graph(2).neighbors(0)


def test_compact_keeps_rows_and_version(path_graph):
    before = edges_of(path_graph)
    path_graph.compact()
    path_graph.compact()
    assert edges_of(path_graph) == before
    assert path_graph.version == 2
    path_graph.remove_edge(1, 2)
    path_graph.add_edge(2, 0)
    assert edges_of(path_graph) == {(0, 1), (1, 0), (0, 2), (2, 0)}


def test_vertex_counts_that_ids_cannot_name_are_refused():
    with pytest.raises(ValueError, match="exceeds 4294967296"):
        kelvane.Graph(2**32 + 1)
    with pytest.raises(TypeError):
        kelvane.Graph(-1)


MEMORY_LIMITED = textwrap.dedent("""
    import resource, kelvane
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    try:
        kelvane.Graph(2**32)
    except MemoryError:
        print("constructor: MemoryError")
    graph = kelvane.Graph(4)
    graph.add_edge(0, 1)
    for size in (2, 400):
        batch = kelvane.UpdateBatch()
        batch.add(0, 2)
        for i in range(size - 2):
            batch.add(1, 3)
        batch.add(0, 4294967295)
        try:
            graph.apply(batch)
        except MemoryError:
            print("batch of", size, ": MemoryError", graph.vertex_count, graph.version, graph.neighbors(0), graph.neighbors(3))
    graph.add_edge(3, 0)
    graph.compact()
    print("after", graph.vertex_count, graph.version, graph.neighbors(0))
""")


@pytest.mark.skipif(bool(os.environ.get("KELVANE_SANITIZED")),
                    reason="AddressSanitizer reserves more address space than the limit allows")
def test_memory_exhaustion_leaves_a_usable_graph():
    result = subprocess.run([sys.executable, "-c", MEMORY_LIMITED], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # Records before the failing one stay applied; the version does not advance for that batch.
    assert result.stdout.splitlines() == [
        "constructor: MemoryError",
        "batch of 2 : MemoryError 4 1 [1, 2] []",
        "batch of 400 : MemoryError 4 1 [1, 2] [1]",
        "after 4 2 [1, 2, 3]",
    ]


class EdgeSetModel:
    """Graph semantics in a few obvious lines: a set of directed pairs and a vertex range."""

    def __init__(self, vertices, directed):
        self.vertices, self.directed, self.edges, self.version = vertices, directed, set(), 0

    def apply(self, records):
        if not records:
            return
        for kind, u, v in records:
            self.vertices = max(self.vertices, u + 1, v + 1)
            pairs = {(u, v)} if self.directed else {(u, v), (v, u)}
            self.edges = self.edges | pairs if kind == "add" else self.edges - pairs
        self.version += 1

    def rows(self):
        rows = [[] for _ in range(self.vertices)]
        for u, v in sorted(self.edges):
            rows[u].append(v)
        return rows


def random_records(rng, model, size, id_range):
    records = []
    present = sorted(model.edges)
    for _ in range(size):
        roll = rng.random()
        if roll < 0.3 and present:
            records.append(("remove", *rng.choice(present)))
        elif roll < 0.45 and records:
            _, u, v = rng.choice(records)
            records.append((rng.choice(["add", "remove"]), u, v))
        else:
            u = rng.randrange(id_range)
            v = u if rng.random() < 0.05 else rng.randrange(id_range)
            records.append(("add" if roll < 0.85 else "remove", u, v))
    return records


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", [1, 2])
def test_differential_against_edge_set_model(directed, seed):
    rng = random.Random(seed)
    graph = kelvane.Graph(20, directed=directed)
    model = EdgeSetModel(20, directed)
    for step in range(60):
        size = rng.choice([0, 1, 2, 10, 50, 300, 1200])
        records = random_records(rng, model, size, id_range=30 + 10 * step)
        if size == 1 and rng.random() < 0.5:
            kind, u, v = records[0]
            (graph.add_edge if kind == "add" else graph.remove_edge)(u, v)
        else:
            batch = kelvane.UpdateBatch()
            for kind, u, v in records:
                getattr(batch, kind)(u, v, rng.randrange(100))
            graph.apply(batch)
        model.apply(records)
        if rng.random() < 0.1:
            graph.compact()
        assert graph.vertex_count == model.vertices
        assert graph.version == model.version
        assert [graph.neighbors(u) for u in range(model.vertices)] == model.rows()
