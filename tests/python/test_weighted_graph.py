import os
import random
import subprocess
import sys
import textwrap

import pytest

import kelvane
from reference import WeightedGraphModel

MAX_WEIGHT = 2**64 - 1


def make_batch(records):
    """records: ("add" | "update", u, v, weight) or ("remove", u, v)."""
    batch = kelvane.WeightedUpdateBatch()
    for kind, *args in records:
        getattr(batch, kind)(*args)
    return batch


def graph_after(directed, vertices, batches):
    graph = kelvane.WeightedGraph(vertices, directed)
    for records in batches:
        graph.apply(make_batch(records))
    return graph


def test_new_graph_is_empty_undirected_and_unversioned():
    graph = kelvane.WeightedGraph()
    assert (graph.vertex_count, graph.directed, graph.version) == (0, False, 0)
    assert graph.neighbors(0) == []
    assert graph.weight(0, 0) is None


# Each case: directedness, initial vertex count, batches, then the expected rows of every vertex,
# the vertex count and the version.
CASES = {
    "undirected edge is mirrored": (False, 3, [[("add", 1, 2, 7)]], {1: [(2, 7)], 2: [(1, 7)]}, 3, 1),
    "directed edge is not": (True, 3, [[("add", 1, 2, 7)]], {1: [(2, 7)]}, 3, 1),
    "later add changes the weight": (
        False, 3, [[("add", 1, 2, 7)], [("add", 1, 2, 3)]], {1: [(2, 3)], 2: [(1, 3)]}, 3, 2),
    "update is add": (True, 3, [[("add", 1, 2, 7)], [("update", 1, 2, 3)]], {1: [(2, 3)]}, 3, 2),
    "update inserts a missing edge": (True, 3, [[("update", 1, 2, 5)]], {1: [(2, 5)]}, 3, 1),
    "same weight again changes only the version": (
        False, 3, [[("add", 1, 2, 7)], [("add", 2, 1, 7)]], {1: [(2, 7)], 2: [(1, 7)]}, 3, 2),
    "add then remove in one batch": (False, 3, [[("add", 1, 2, 7), ("remove", 1, 2)]], {}, 3, 1),
    "remove then add in one batch": (
        False, 3, [[("add", 1, 2, 7)], [("remove", 2, 1), ("add", 1, 2, 4)]], {1: [(2, 4)], 2: [(1, 4)]}, 3, 2),
    "removing a missing edge changes only the version": (
        True, 3, [[("add", 0, 1, 1)], [("remove", 1, 0)]], {0: [(1, 1)]}, 3, 2),
    "removal naming vertex 50 grows the range": (False, 10, [[("remove", 50, 1)]], {}, 51, 1),
    "add naming a new vertex grows the range": (True, 2, [[("add", 0, 6, 1)]], {0: [(6, 1)]}, 7, 1),
    "undirected self-loop is stored once": (False, 4, [[("add", 3, 3, 2)]], {3: [(3, 2)]}, 4, 1),
    "directed self-loop": (True, 4, [[("add", 3, 3, 2), ("add", 3, 3, 5)]], {3: [(3, 5)]}, 4, 1),
    "undirected self-loop removal": (False, 4, [[("add", 3, 3, 2)], [("remove", 3, 3)]], {}, 4, 2),
    "empty batch changes nothing": (False, 3, [[("add", 0, 1, 1)], []], {0: [(1, 1)], 1: [(0, 1)]}, 3, 1),
    "largest weight is kept": (
        False, 2, [[("add", 0, 1, MAX_WEIGHT)]], {0: [(1, MAX_WEIGHT)], 1: [(0, MAX_WEIGHT)]}, 2, 1),
    "zero weight is an edge": (True, 2, [[("add", 0, 1, 0)]], {0: [(1, 0)]}, 2, 1),
    "rows ascend whatever the order": (
        True, 8, [[("add", 1, 7, 1), ("add", 1, 3, 2), ("add", 1, 5, 3)]], {1: [(3, 2), (5, 3), (7, 1)]}, 8, 1),
    "undirected removal through the mirror": (
        False, 3, [[("add", 0, 2, 1), ("add", 0, 1, 1)], [("remove", 2, 0)]], {0: [(1, 1)], 1: [(0, 1)]}, 3, 2),
}


@pytest.mark.parametrize("directed, vertices, batches, rows, vertex_count, version", CASES.values(), ids=CASES.keys())
def test_batches_give_these_rows(directed, vertices, batches, rows, vertex_count, version):
    graph = graph_after(directed, vertices, batches)
    assert graph.vertex_count == vertex_count
    assert graph.version == version
    assert {u: graph.neighbors(u) for u in range(vertex_count) if graph.neighbors(u)} == rows
    for u in range(vertex_count):
        for v in range(vertex_count):
            assert graph.weight(u, v) == dict(rows.get(u, [])).get(v)


def test_reads_beyond_the_range_see_nothing_and_grow_nothing():
    graph = graph_after(False, 5, [[("add", 0, 4, 3)]])
    assert graph.neighbors(5) == [] and graph.neighbors(4294967295) == []
    assert graph.weight(7, 0) is None and graph.weight(0, 7) is None and graph.weight(4294967295, 4294967295) is None
    assert graph.vertex_count == 5


def test_neighbors_is_a_fresh_list_each_call():
    graph = graph_after(True, 3, [[("add", 0, 1, 2)]])
    first = graph.neighbors(0)
    first.append((2, 2))
    assert graph.neighbors(0) == [(1, 2)]
    assert graph.neighbors(0) is not graph.neighbors(0)


def test_one_batch_applies_to_several_graphs_and_twice():
    batch = make_batch([("add", 0, 1, 4), ("add", 1, 2, 6)])
    directed = kelvane.WeightedGraph(3, True)
    undirected = kelvane.WeightedGraph(3)
    for graph in (directed, undirected, directed):
        graph.apply(batch)
    assert directed.version == 2 and directed.neighbors(1) == [(2, 6)]
    assert undirected.version == 1 and undirected.neighbors(1) == [(0, 4), (2, 6)]


CALLS = {
    "apply by keyword": lambda g: g.apply(batch=kelvane.WeightedUpdateBatch()),
    "weight by keyword": lambda g: g.weight(u=0, v=1),
    "neighbors by keyword": lambda g: g.neighbors(u=0),
    "unweighted batch": lambda g: g.apply(kelvane.UpdateBatch()),
    "negative id": lambda g: g.weight(-1, 0),
    "id above 32 bits": lambda g: g.neighbors(2**32),
    "float id": lambda g: g.weight(1.0, 0),
    "string id": lambda g: g.neighbors("1"),
    "negative vertex count": lambda g: kelvane.WeightedGraph(-1),
    "string directed": lambda g: kelvane.WeightedGraph(3, "yes"),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_calls_refused_by_argument_conversion(call):
    graph = graph_after(True, 3, [[("add", 0, 1, 1)]])
    with pytest.raises(TypeError):
        call(graph)
    assert graph.version == 1 and graph.neighbors(0) == [(1, 1)]


def test_python_surface():
    graph = kelvane.WeightedGraph(vertices=3, directed=True)
    assert graph.directed is True and graph.vertex_count == 3
    assert kelvane.WeightedGraph(2, directed=None).directed is False
    assert graph.weight(True, 2) is None
    with pytest.raises(RuntimeError, match="^$"):
        graph.apply(None)
    for name in ("version", "vertex_count", "directed"):
        with pytest.raises(AttributeError):
            setattr(graph, name, 1)
    with pytest.raises(AttributeError):
        graph.label = "x"
    assert not hasattr(graph, "add_edge") and not hasattr(graph, "compact")


def test_vertex_counts_no_id_can_name_are_refused():
    with pytest.raises(ValueError, match="4294967297"):
        kelvane.WeightedGraph(2**32 + 1)
    with pytest.raises(TypeError):
        kelvane.WeightedGraph(2**64)


def random_records(rng, id_bound, count):
    """Adds, weight changes up and down, removals (often of present edges), self-loops, repeats and
    ids a little beyond the current range."""
    records, recent = [], []
    for _ in range(count):
        if recent and rng.random() < 0.3:
            u, v = rng.choice(recent)
        else:
            u = rng.randrange(id_bound)
            v = u if rng.random() < 0.05 else rng.randrange(id_bound)
        recent.append((u, v))
        roll = rng.random()
        if roll < 0.25:
            records.append(("remove", u, v, 0))
        else:
            records.append(("add" if roll < 0.7 else "update", u, v, rng.choice([0, 1, rng.randrange(50), MAX_WEIGHT])))
    return records


def batch_from(records):
    batch = kelvane.WeightedUpdateBatch()
    for kind, u, v, weight in records:
        if kind == "remove":
            batch.remove(u, v)
        else:
            getattr(batch, kind)(u, v, weight)
    return batch


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize("batch_size", [1, 12, 300, 2000])
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("spread", [3, 1500], ids=["ids near the range", "ids far beyond it"])
def test_matches_a_dict_of_dicts_model(directed, batch_size, seed, spread):
    rng = random.Random(seed * 1000 + batch_size + spread)
    graph = kelvane.WeightedGraph(20, directed)
    model = WeightedGraphModel(20, directed)
    for step in range(max(3, 60 // batch_size)):
        records = random_records(rng, model.vertex_count + spread, batch_size)
        graph.apply(batch_from(records))
        model.apply([("add" if kind == "update" else kind, u, v, w) for kind, u, v, w in records])
        assert (graph.vertex_count, graph.version) == (model.vertex_count, model.version)
        checked = range(model.vertex_count + 1)
        if model.vertex_count > 5000:  # every row the model holds, and a sample of the others
            checked = set(model.rows) | set(rng.sample(range(model.vertex_count + 1), 500))
        for u in checked:
            assert graph.neighbors(u) == model.neighbors(u), (step, u)
        for _ in range(50):
            u, v = rng.randrange(model.vertex_count + 2), rng.randrange(model.vertex_count + 2)
            assert graph.weight(u, v) == model.weight(u, v)


def run_with_address_space_limit(code):
    """Runs code in a fresh interpreter whose address space is capped at 4 GiB, so that large
    allocations fail the same way on every machine."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address space limit breaks the sanitizer's shadow memory")
    prologue = "import resource\nimport kelvane\nresource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
    result = subprocess.run(
        [sys.executable, "-c", prologue + textwrap.dedent(code)], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("fillers", [0, 300], ids=["record by record", "large batch"])
def test_growth_that_cannot_be_allocated_raises_memory_error_and_keeps_earlier_records(fillers):
    run_with_address_space_limit(
        f"""
        graph = kelvane.WeightedGraph(3)
        batch = kelvane.WeightedUpdateBatch()
        batch.add(0, 1, 5)
        for i in range(1, {fillers} + 1):
            batch.add(1, 2, i)
        batch.add(2, 4294967295, 1)
        batch.add(0, 2, 9)
        try:
            graph.apply(batch)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        assert (graph.vertex_count, graph.version) == (3, 0)
        assert graph.neighbors(0) == [(1, 5)]
        assert graph.weight(2, 1) == ({fillers} or None)
        assert graph.weight(0, 2) is None
        later = kelvane.WeightedUpdateBatch()
        later.add(0, 2, 4)
        graph.apply(later)
        assert graph.weight(2, 0) == 4 and graph.version == 1
        for count in (2**32, 2**31):
            try:
                kelvane.WeightedGraph(count)
            except MemoryError:
                pass
            else:
                raise AssertionError("no MemoryError")
        """
    )
