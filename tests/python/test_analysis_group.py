"""kelvane_ext.AnalysisGroup against each analysis alone on a graph of its own, and every change set
against a diff of the full results, on seeded random streams; refusals, staleness and lifetimes."""

from __future__ import annotations

import gc
import os
import random
import weakref

import numpy as np
import pytest

import kelvane
import kelvane_ext

ROUNDS = int(os.environ.get("KELVANE_GROUP_ROUNDS", "25"))


def full_results(analyses: dict[str, object]) -> dict[str, list]:
    """Every per-vertex result, as the lists a user would diff."""
    return {
        "bfs": analyses["bfs"].distances,
        "components": list(kelvane_ext.component_roots(analyses["components"])),
        "kcore": analyses["kcore"].core,
        "pagerank": analyses["pagerank"].values,
    }


def observables(analyses: dict[str, object]) -> dict[str, object]:
    pagerank = analyses["pagerank"]
    out = full_results(analyses)
    out.update(
        components_repaired=analyses["components"].last_repaired_vertices,
        kcore_repaired=analyses["kcore"].last_repaired_vertices,
        pagerank_repaired=pagerank.last_repaired_vertices,
        pagerank_iterations=pagerank.last_repair_iterations,
        pagerank_l1=pagerank.last_residual_l1,
        pagerank_linf=pagerank.last_residual_linf,
        pagerank_converged=pagerank.last_full_recompute_converged,
        triangles=analyses["triangles"].value(),
    )
    for name in ("bfs", "components", "kcore", "pagerank"):
        changed = kelvane_ext.changed_vertices(analyses[name])
        out[name + "_changed"] = None if changed is None else changed.tolist()
    return out


def diff(before: list, after: list) -> list[int]:
    """Ids whose entry differs, ids past the old list all counting."""
    return [v for v in range(len(after)) if v >= len(before) or before[v] != after[v]]


def make_analyses(graph: kelvane.Graph) -> dict[str, object]:
    return {
        "bfs": kelvane.IncrementalBFS(graph, 0),
        "components": kelvane.IncrementalComponents(graph),
        "kcore": kelvane.IncrementalKCore(graph),
        "pagerank": kelvane.IncrementalPageRank(graph),
        "triangles": kelvane.IncrementalTriangleCount(graph),
    }


def build(directed: bool, seed: int, vertices: int) -> kelvane.Graph:
    rng = random.Random(seed)
    graph = kelvane.Graph(vertices, directed)
    batch = kelvane.UpdateBatch()
    for _ in range(3 * vertices):
        batch.add(rng.randrange(vertices), rng.randrange(vertices))
    graph.apply(batch)
    return graph


def random_batch(rng: random.Random, held: list[tuple[int, int]], size: int, round_index: int) -> kelvane.UpdateBatch:
    """Hubs, removals of held edges (splitting components), growth past the range, a hub stripped whole
    now and then, and now and then a batch long enough for the graph's net-change path."""
    batch = kelvane.UpdateBatch()
    records = rng.randint(1, 80) if round_index % 6 != 5 else rng.randint(300, 500)
    if round_index % 8 == 3:
        hub = rng.randrange(3)
        for u, v in held:
            if hub in (u, v):
                batch.remove(u, v)
    for _ in range(records):
        if held and rng.random() < 0.4:
            u, v = held[rng.randrange(len(held))]
            batch.remove(u, v)
            continue
        u = rng.randrange(3) if rng.random() < 0.2 else rng.randrange(size)
        v = size + rng.randrange(3) if rng.random() < 0.03 else rng.randrange(size)
        batch.add(u, v)
        held.append((u, v))
    return batch


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_group_matches_each_analysis_alone_and_changes_match_diffs(directed: bool, seed: int) -> None:
    vertices = 400
    shared = build(directed, seed, vertices)
    grouped = make_analyses(shared)
    group = kelvane_ext.AnalysisGroup(shared, list(grouped.values()))
    graphs = {name: build(directed, seed, vertices) for name in grouped}
    alone = {name: make_analyses_one(name, graphs[name]) for name in grouped}
    for analysis in grouped.values():
        if not isinstance(analysis, kelvane.IncrementalTriangleCount):
            assert kelvane_ext.changed_vertices(analysis) is None
    rng = random.Random(seed * 31)
    held: list[tuple[int, int]] = []
    size = vertices
    for round_index in range(ROUNDS):
        batch = random_batch(rng, held, size, round_index) if round_index % 10 != 9 else kelvane.UpdateBatch()
        size = max(size, shared.vertex_count)
        before = full_results(grouped)
        group.apply(batch)
        for analysis in alone.values():
            analysis.apply(batch)
        if round_index % 7 == 6:
            shared.compact()
            for graph in graphs.values():
                graph.compact()
        assert observables(grouped) == observables(alone), f"batch {round_index}"
        after = full_results(grouped)
        for name in before:
            assert kelvane_ext.changed_vertices(grouped[name]).tolist() == diff(before[name], after[name]), (
                f"{name} after batch {round_index}")
        assert all(kelvane_ext.is_current(analysis) for analysis in grouped.values())
        size = shared.vertex_count


def make_analyses_one(name: str, graph: kelvane.Graph) -> object:
    return make_analyses_factory[name](graph)


make_analyses_factory = {
    "bfs": lambda graph: kelvane.IncrementalBFS(graph, 0),
    "components": kelvane.IncrementalComponents,
    "kcore": kelvane.IncrementalKCore,
    "pagerank": kelvane.IncrementalPageRank,
    "triangles": kelvane.IncrementalTriangleCount,
}


def test_a_batch_that_folds_the_graph_leaves_the_members_as_alone() -> None:
    # Enough pending entries for the graph's maintenance to fold its rows into new base rows.
    shared = build(False, 8, 2000)
    grouped = make_analyses(shared)
    group = kelvane_ext.AnalysisGroup(shared, list(grouped.values()))
    own = build(False, 8, 2000)
    alone = {name: make_analyses_one(name, own if name == "bfs" else build(False, 8, 2000)) for name in grouped}
    rng = random.Random(4)
    batch = kelvane.UpdateBatch()
    for _ in range(70000):
        batch.add(rng.randrange(2500), rng.randrange(2500))
    before = full_results(grouped)
    group.apply(batch)
    for analysis in alone.values():
        analysis.apply(batch)
    assert observables(grouped) == observables(alone)
    after = full_results(grouped)
    for name in before:
        assert kelvane_ext.changed_vertices(grouped[name]).tolist() == diff(before[name], after[name])


@pytest.mark.parametrize("directed", [False, True])
def test_weighted_group_matches_each_sssp_alone(directed: bool) -> None:
    rng = random.Random(11)
    vertices = 300
    initial = kelvane.WeightedUpdateBatch()
    for _ in range(900):
        initial.add(rng.randrange(vertices), rng.randrange(vertices), rng.randint(1, 20))
    graphs = [kelvane.WeightedGraph(vertices, directed) for _ in range(3)]
    for graph in graphs:
        graph.apply(initial)
    grouped = [kelvane.IncrementalWeightedSSSP(graphs[0], 0), kelvane.IncrementalWeightedSSSP(graphs[0], 5)]
    alone = [kelvane.IncrementalWeightedSSSP(graphs[1], 0), kelvane.IncrementalWeightedSSSP(graphs[2], 5)]
    group = kelvane_ext.AnalysisGroup(graphs[0], grouped)
    size = vertices
    for round_index in range(ROUNDS):
        batch = kelvane.WeightedUpdateBatch()
        for _ in range(rng.randint(1, 40)):
            u = rng.randrange(3) if rng.random() < 0.2 else rng.randrange(size)
            v = size + rng.randrange(2) if rng.random() < 0.03 else rng.randrange(size)
            if round_index % 2 and rng.random() < 0.3:
                batch.remove(u, v)
            else:
                batch.add(u, v, rng.randint(1, 30))
        before = [analysis.distances for analysis in grouped]
        group.apply(batch)
        for analysis in alone:
            analysis.apply(batch)
        size = graphs[0].vertex_count
        for mine, theirs, old in zip(grouped, alone, before):
            assert mine.distances == theirs.distances
            assert kelvane_ext.changed_vertices(mine).tolist() == diff(old, mine.distances)
            assert kelvane_ext.changed_vertices(mine).tolist() == kelvane_ext.changed_vertices(theirs).tolist()


def test_refusals() -> None:
    graph = kelvane.Graph(10)
    other = kelvane.Graph(10)
    weighted = kelvane.WeightedGraph(10)
    bfs = kelvane.IncrementalBFS(graph, 0)
    with pytest.raises(ValueError, match="bound to another graph"):
        kelvane_ext.AnalysisGroup(graph, [bfs, kelvane.IncrementalKCore(other)])
    with pytest.raises(ValueError, match="repeats"):
        kelvane_ext.AnalysisGroup(graph, [bfs, bfs])
    with pytest.raises(TypeError, match="cannot be a member of a group over a Graph"):
        kelvane_ext.AnalysisGroup(graph, [kelvane.IncrementalWeightedSSSP(weighted, 0)])
    with pytest.raises(TypeError, match="cannot be a member of a group over a WeightedGraph"):
        kelvane_ext.AnalysisGroup(weighted, [bfs])
    with pytest.raises(TypeError, match="takes a kelvane analysis"):
        kelvane_ext.AnalysisGroup(graph, [bfs, "bfs"])
    with pytest.raises(TypeError, match="takes a kelvane.Graph or a kelvane.WeightedGraph"):
        kelvane_ext.AnalysisGroup(bfs, [bfs])
    group = kelvane_ext.AnalysisGroup(graph, [bfs])
    with pytest.raises(TypeError, match="UpdateBatch"):
        group.apply(kelvane.WeightedUpdateBatch())
    with pytest.raises(TypeError, match="no per-vertex results"):
        kelvane_ext.changed_vertices(kelvane.IncrementalTriangleCount(graph))
    with pytest.raises(ValueError, match="not a member"):
        group.changed_vertices(kelvane.IncrementalKCore(graph))
    # A refused group changed nothing: the graph is where it was.
    assert graph.version == 0


def test_change_sets_of_an_analysis_alone_and_after_recompute() -> None:
    graph = kelvane.Graph(6)
    bfs = kelvane.IncrementalBFS(graph, 0)
    assert kelvane_ext.changed_vertices(bfs) is None
    batch = kelvane.UpdateBatch()
    batch.add(0, 1)
    batch.add(1, 2)
    batch.add(4, 7)  # grows the range to 8
    bfs.apply(batch)
    changed = kelvane_ext.changed_vertices(bfs)
    assert changed.dtype == np.uint32
    assert changed.tolist() == [1, 2, 6, 7]
    bfs.recompute()
    assert kelvane_ext.changed_vertices(bfs) is None


def test_is_current_tells_the_analysis_another_apply_left_behind() -> None:
    # Four analyses on one graph, each batch applied through each: every apply but the last member's
    # leaves the others behind, and is_current says so.
    graph = kelvane.Graph(20)
    triangles = kelvane.IncrementalTriangleCount(graph)
    kcore = kelvane.IncrementalKCore(graph)
    assert kelvane_ext.is_current(triangles) and kelvane_ext.is_current(kcore)
    batch = kelvane.UpdateBatch()
    for u, v in [(0, 1), (1, 2), (2, 0)]:
        batch.add(u, v)
    kcore.apply(batch)
    assert kelvane_ext.is_current(kcore)
    assert not kelvane_ext.is_current(triangles)
    assert triangles.value() == 0  # the defined behaviour: the batch went to the graph without it
    group = kelvane_ext.AnalysisGroup(graph, [triangles, kcore])
    assert not group.is_current(triangles)
    more = kelvane.UpdateBatch()
    more.add(3, 4)
    group.apply(more)
    assert group.is_current(triangles) and group.is_current(kcore)
    # The members stay usable on their own.
    kcore.apply(more)
    assert kelvane_ext.changed_vertices(kcore).tolist() == []


def test_group_keeps_its_graph_and_members_alive() -> None:
    graph = kelvane.Graph(5)
    kcore = kelvane.IncrementalKCore(graph)
    graph_ref = weakref.ref(graph)
    kcore_ref = weakref.ref(kcore)
    group = kelvane_ext.AnalysisGroup(graph, [kcore])
    del graph, kcore
    gc.collect()
    assert graph_ref() is not None and kcore_ref() is not None
    batch = kelvane.UpdateBatch()
    for u, v in [(0, 1), (1, 2), (2, 0)]:
        batch.add(u, v)
    group.apply(batch)
    assert group.analyses[0].core == [2, 2, 2, 0, 0]
    assert group.graph is graph_ref()
    del group
    gc.collect()
    assert graph_ref() is None and kcore_ref() is None
