"""Stateful model checking: hypothesis drives one graph with every analysis attached, and one weighted
graph with its shortest paths, through random batches, single updates, recomputes, reconstructions and
compactions, applied through the graph itself and through each analysis in turn. After every step the
graph must equal a plain edge-set model and every analysis the plain reference of its result.

An analysis sees only the batches that pass through its own apply; one whose graph changed behind its
back is stale until its recompute or reconstruction, and only its shape is checked meanwhile. The
triangle counter's drift, the component forest's roots and PageRank's values and statistics (a
step-by-step model in reference.py) are modelled exactly, stale or not. KELVANE_HYPOTHESIS_EXAMPLES scales the number of runs.
"""

import heapq
import math
import os

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import kelvane

import reference
import surface

EXAMPLES = int(os.environ.get("KELVANE_HYPOTHESIS_EXAMPLES", "40"))
ID_RANGE = 14

records = st.lists(st.tuples(st.sampled_from(["add", "add", "remove"]), st.integers(0, ID_RANGE),
                             st.integers(0, ID_RANGE)), max_size=10)
# Batches of 256 records or more take the graph's net-change path.
large_records = st.lists(st.tuples(st.sampled_from(["add", "remove"]), st.integers(0, ID_RANGE),
                                   st.integers(0, ID_RANGE)), min_size=256, max_size=300)
weights = st.one_of(st.integers(0, 20), st.sampled_from([2**62 - 2, 2**62, 2**64 - 1]))
weighted_records = st.lists(st.tuples(st.sampled_from(["add", "update", "remove"]), st.integers(0, 8),
                                      st.integers(0, 8), weights), max_size=8)


class EdgeModel:
    def __init__(self, vertices, directed):
        self.vertices, self.directed, self.edges, self.version = vertices, directed, set(), 0

    def apply_record(self, kind, u, v):
        self.vertices = max(self.vertices, u + 1, v + 1)
        pairs = {(u, v), (v, u)} if not self.directed else {(u, v)}
        if kind == "add":
            self.edges |= pairs
        else:
            self.edges -= pairs

    def apply(self, batch_records):
        for record in batch_records:
            self.apply_record(*record)
        if batch_records:
            self.version += 1

    def rows(self):
        rows = [[] for _ in range(self.vertices)]
        for u, v in sorted(self.edges):
            rows[u].append(v)
        return rows

    def snapshot(self):
        return (self.vertices, frozenset(self.edges))

    def edge_set(self):
        edge_set = reference.EdgeSet(self.vertices, self.directed)
        edge_set.edges = {edge_set.key(u, v) for u, v in self.edges}
        return edge_set


def batch_of(batch_records):
    batch = kelvane.UpdateBatch()
    for kind, u, v in batch_records:
        getattr(batch, kind)(u, v)
    return batch


def bfs_distances(model, source):
    unreachable = 2**32 - 1
    distances = [unreachable] * model.vertices
    if source >= model.vertices:
        return distances
    rows = model.rows()
    distances[source] = 0
    frontier = [source]
    for x in frontier:
        for y in rows[x]:
            if distances[y] == unreachable:
                distances[y] = distances[x] + 1
                frontier.append(y)
    return distances


def partition(labels):
    groups = {}
    for v, label in enumerate(labels):
        groups.setdefault(label, set()).add(v)
    return sorted(sorted(group) for group in groups.values())


def components_reference(model):
    return partition(weak_labels(model))


def weak_labels(model):
    label = list(range(model.vertices))

    def find(x):
        while label[x] != x:
            label[x] = label[label[x]]
            x = label[x]
        return x
    for u, v in model.edges:
        a, b = find(u), find(v)
        label[max(a, b)] = min(a, b)
    return [find(v) for v in range(model.vertices)]


def core_reference(model):
    """Peeling by least remaining degree; a directed vertex's degree is its in- plus out-degree and a
    self-loop counts once undirected, twice directed."""
    neighbours = [[] for _ in range(model.vertices)]
    for u, v in model.edges:
        neighbours[u].append(v)
        if model.directed:
            neighbours[v].append(u)
    degree = [len(row) for row in neighbours]
    alive, core, level = set(range(model.vertices)), [0] * model.vertices, 0
    while alive:
        v = min(alive, key=degree.__getitem__)
        level = max(level, degree[v])
        core[v] = level
        alive.remove(v)
        for w in neighbours[v]:
            if w in alive:
                degree[w] -= 1
    return core


def simple_neighbours(model):
    neighbours = [set() for _ in range(model.vertices)]
    for u, v in model.edges:
        if u != v:
            neighbours[u].add(v)
            neighbours[v].add(u)
    return neighbours


def triangle_reference(model):
    neighbours = simple_neighbours(model)
    return sum(len(neighbours[u] & neighbours[v]) for u in range(model.vertices) for v in neighbours[u] if u < v) // 3


def pagerank_reference(model, damping=0.85):
    n = model.vertices
    if n == 0:
        return np.zeros(0)
    out_degree = np.zeros(n)
    for u, _ in model.edges:
        out_degree[u] += 1
    values = np.full(n, 1.0 / n)
    for _ in range(3000):
        dangling = values[out_degree == 0].sum()
        following = np.full(n, (1 - damping) / n + damping * dangling / n)
        for u, v in model.edges:
            following[v] += damping * values[u] / out_degree[u]
        if np.abs(following - values).max() <= 1e-15:
            return following
        values = following
    return values


def sssp_reference(weighted_edges, vertices, source):
    unreachable = 2**62 - 1
    distances = [math.inf] * vertices
    if source < vertices:
        distances[source] = 0
        heap = [(0, source)]
        while heap:
            d, x = heapq.heappop(heap)
            if d > distances[x]:
                continue
            for (a, b), w in weighted_edges.items():
                if a == x and d + w < distances[b]:
                    distances[b] = d + w
                    heapq.heappush(heap, (d + w, b))
    return [d if d < unreachable else unreachable for d in distances]


class Tracked:
    """One analysis attached to the machine's graph, and whether it has seen every change of it."""

    def __init__(self, name, obj, synced):
        self.name, self.obj, self.synced = name, obj, synced


class AnalysisModel:
    """How to build an analysis, whether it has recompute, and how to check it against the edge model."""

    def __init__(self, build, check_synced, check_stale=None, recompute=False):
        self.build, self.check_synced, self.check_stale, self.recompute = build, check_synced, check_stale, recompute


def check_bfs(bfs, model):
    assert bfs.distances == bfs_distances(model, 0)


def check_components(components, model):
    assert partition([components.component(v) for v in range(model.vertices)]) == components_reference(model)
    assert components.component(model.vertices + 3) == model.vertices + 3


def check_kcore(kcore, model):
    assert kcore.core == core_reference(model)


def check_pagerank(pagerank, model):
    values = pagerank.values
    assert len(values) == model.vertices
    if pagerank.last_full_recompute_converged:
        assert np.allclose(values, pagerank_reference(model), rtol=0, atol=1e-9)


def check_lengths(name):
    reader = {"IncrementalBFS": lambda a: a.distances, "IncrementalKCore": lambda a: a.core,
              "IncrementalPageRank": lambda a: a.values}[name]

    def check(analysis, model):
        assert len(reader(analysis)) <= model.vertices
    return check


ANALYSES = {
    "IncrementalBFS": AnalysisModel(lambda g: kelvane.IncrementalBFS(g, 0), check_bfs,
                                    check_lengths("IncrementalBFS"), recompute=True),
    "IncrementalComponents": AnalysisModel(lambda g: kelvane.IncrementalComponents(g), check_components),
    "IncrementalKCore": AnalysisModel(lambda g: kelvane.IncrementalKCore(g), check_kcore,
                                      check_lengths("IncrementalKCore"), recompute=True),
    "IncrementalPageRank": AnalysisModel(lambda g: kelvane.IncrementalPageRank(g), check_pagerank,
                                         check_lengths("IncrementalPageRank"), recompute=True),
}
AVAILABLE = sorted(name for name in ANALYSES if surface.has(name))
RECOMPUTABLE = [name for name in AVAILABLE if ANALYSES[name].recompute]
HAS_TRIANGLES = surface.has("IncrementalTriangleCount")
PAGERANK_MODEL = "IncrementalPageRank" in AVAILABLE and hasattr(reference, "PageRankModel")
HAS_WEIGHTED = surface.has("WeightedGraph")
HAS_SSSP = surface.has("IncrementalWeightedSSSP")


class GraphMachine(RuleBasedStateMachine):
    @initialize(vertices=st.integers(1, 8), directed=st.booleans(), initial=records)
    def build(self, vertices, directed, initial):
        self.graph = kelvane.Graph(vertices, directed=directed)
        self.model = EdgeModel(vertices, directed)
        self.graph.apply(batch_of(initial))
        self.model.apply(initial)
        self.tracked = {name: Tracked(name, ANALYSES[name].build(self.graph), True) for name in AVAILABLE}
        self.forest = reference.ForestModel(self.model.edge_set())
        self.pagerank = self.fresh_pagerank_model() if PAGERANK_MODEL else None
        if HAS_TRIANGLES:
            self.triangles = kelvane.IncrementalTriangleCount(self.graph)
            self.triangle_count = triangle_reference(self.model)
        if HAS_WEIGHTED:
            self.weighted = kelvane.WeightedGraph(vertices, directed=directed)
            self.weighted_edges, self.weighted_vertices, self.weighted_version = {}, vertices, 0
            self.sssp = kelvane.IncrementalWeightedSSSP(self.weighted, 0) if HAS_SSSP else None
            self.sssp_synced = True

    def fresh_pagerank_model(self):
        pagerank = reference.PageRankModel(self.model.vertices, self.model.directed)
        pagerank.change_graph([("add", u, v) for u, v in sorted(self.model.edges)])
        pagerank.recompute()
        return pagerank

    # Changes through the graph itself leave every analysis that the change affects stale.
    def changed_behind(self, before, through=None, batch_records=()):
        if self.pagerank is not None and through != "IncrementalPageRank":
            self.pagerank.change_graph(batch_records)
        if self.model.snapshot() != before:
            for name, tracked in self.tracked.items():
                if name != through:
                    tracked.synced = False

    @rule(batch_records=st.one_of(records, large_records))
    def apply_through_graph(self, batch_records):
        before = self.model.snapshot()
        self.graph.apply(batch_of(batch_records))
        self.model.apply(batch_records)
        self.changed_behind(before, batch_records=batch_records)

    @rule(kind=st.sampled_from(["add", "remove"]), u=st.integers(0, ID_RANGE), v=st.integers(0, ID_RANGE))
    def single_update(self, kind, u, v):
        before = self.model.snapshot()
        (self.graph.add_edge if kind == "add" else self.graph.remove_edge)(u, v)
        self.model.apply([(kind, u, v)])
        self.changed_behind(before, batch_records=[(kind, u, v)])

    @precondition(lambda self: AVAILABLE)
    @rule(data=st.data(), batch_records=st.one_of(records, large_records))
    def apply_through_analysis(self, data, batch_records):
        name = data.draw(st.sampled_from(AVAILABLE), label="analysis")
        before = self.model.snapshot()
        self.tracked[name].obj.apply(batch_of(batch_records))
        self.model.apply(batch_records)
        self.changed_behind(before, through=name, batch_records=batch_records)
        if name == "IncrementalPageRank" and self.pagerank is not None:
            self.pagerank.apply(batch_records)
        if name == "IncrementalComponents":
            self.forest.apply(batch_records, self.model.edge_set())

    @precondition(lambda self: HAS_TRIANGLES)
    @rule(batch_records=records)
    def apply_through_triangle_count(self, batch_records):
        # The count moves by the triangles each record closes or opens on the graph as it stands.
        before = self.model.snapshot()
        if batch_records:
            for kind, u, v in batch_records:
                neighbours = simple_neighbours(self.model)
                was = u < self.model.vertices and v in neighbours[u]
                self.model.apply_record(kind, u, v)
                now = u != v and v in simple_neighbours(self.model)[u]
                if was != now:
                    closed = len(neighbours[u] & neighbours[v]) if u < len(neighbours) and v < len(neighbours) else 0
                    self.triangle_count = self.triangle_count + closed if now else max(0, self.triangle_count - closed)
            self.model.version += 1
        self.triangles.apply(batch_of(batch_records))
        self.changed_behind(before, batch_records=batch_records)

    @precondition(lambda self: RECOMPUTABLE)
    @rule(data=st.data())
    def recompute(self, data):
        name = data.draw(st.sampled_from(RECOMPUTABLE), label="analysis")
        self.tracked[name].obj.recompute()
        self.tracked[name].synced = True
        if name == "IncrementalPageRank" and self.pagerank is not None:
            self.pagerank.recompute()

    @precondition(lambda self: AVAILABLE or HAS_TRIANGLES)
    @rule(data=st.data())
    def rebuild(self, data):
        name = data.draw(st.sampled_from(AVAILABLE + ["IncrementalTriangleCount"] * HAS_TRIANGLES), label="analysis")
        if name == "IncrementalTriangleCount":
            self.triangles = kelvane.IncrementalTriangleCount(self.graph)
            self.triangle_count = triangle_reference(self.model)
        else:
            self.tracked[name] = Tracked(name, ANALYSES[name].build(self.graph), True)
            if name == "IncrementalComponents":
                self.forest = reference.ForestModel(self.model.edge_set())
            if name == "IncrementalPageRank" and self.pagerank is not None:
                self.pagerank = self.fresh_pagerank_model()

    @precondition(lambda self: "IncrementalPageRank" in AVAILABLE)
    @rule(batch_records=records)
    def apply_validated(self, batch_records):
        before = self.model.snapshot()
        record = self.tracked["IncrementalPageRank"].obj.apply_validated(batch_of(batch_records))
        self.model.apply(batch_records)
        self.changed_behind(before, through="IncrementalPageRank")
        if self.pagerank is not None:
            self.pagerank.apply(batch_records, 64, 1e-10, 0.95)
            expected, solve = self.pagerank.validate()
            if not expected["within_tolerance"]:
                self.pagerank.install(solve)
                expected["fallback_applied"] = True
            assert {name: getattr(record, name) for name in expected} == expected
        if record.fallback_applied:
            assert not record.within_tolerance
            assert np.allclose(self.tracked["IncrementalPageRank"].obj.values, pagerank_reference(self.model),
                               rtol=0, atol=1e-9)

    @precondition(lambda self: "IncrementalPageRank" in AVAILABLE)
    @rule()
    def validate(self):
        pagerank = self.tracked["IncrementalPageRank"].obj
        before = surface.pagerank_state(pagerank)
        record = pagerank.validate_against_full()
        assert surface.pagerank_state(pagerank) == before
        if len(pagerank.values) != self.model.vertices:
            assert math.isinf(record.l1_error) and not record.within_tolerance

    @rule()
    def compact(self):
        self.graph.compact()

    @precondition(lambda self: HAS_WEIGHTED)
    @rule(batch_records=weighted_records, through_sssp=st.booleans())
    def apply_weighted(self, batch_records, through_sssp):
        batch = kelvane.WeightedUpdateBatch()
        before = (self.weighted_vertices, dict(self.weighted_edges))
        for kind, u, v, w in batch_records:
            if kind == "remove":
                batch.remove(u, v)
            else:
                getattr(batch, kind)(u, v, w)
            self.weighted_vertices = max(self.weighted_vertices, u + 1, v + 1)
            for a, b in {(u, v), (v, u)} if not self.model.directed else {(u, v)}:
                if kind == "remove":
                    self.weighted_edges.pop((a, b), None)
                else:
                    self.weighted_edges[(a, b)] = w
        self.weighted_version += bool(batch_records)
        if through_sssp and self.sssp is not None:
            self.sssp.apply(batch)
        else:
            self.weighted.apply(batch)
            if before != (self.weighted_vertices, self.weighted_edges):
                self.sssp_synced = False

    @precondition(lambda self: HAS_SSSP)
    @rule()
    def recompute_sssp(self):
        self.sssp.recompute()
        self.sssp_synced = True

    @invariant()
    def graph_matches_model(self):
        assert self.graph.vertex_count == self.model.vertices
        assert self.graph.version == self.model.version
        assert [self.graph.neighbors(u) for u in range(self.model.vertices)] == self.model.rows()

    @invariant()
    def analyses_match_references(self):
        for name, tracked in self.tracked.items():
            checks = ANALYSES[name]
            if tracked.synced:
                checks.check_synced(tracked.obj, self.model)
            elif checks.check_stale is not None:
                checks.check_stale(tracked.obj, self.model)
        if HAS_TRIANGLES:
            assert self.triangles.value() == self.triangle_count
        if self.pagerank is not None:
            pagerank = self.tracked["IncrementalPageRank"].obj
            assert pagerank.values == self.pagerank.values
            assert (pagerank.last_repaired_vertices, pagerank.last_repair_iterations, pagerank.last_residual_l1,
                    pagerank.last_residual_linf, pagerank.last_full_recompute_converged) == (
                self.pagerank.repaired, self.pagerank.iterations, self.pagerank.residual_l1,
                self.pagerank.residual_linf, self.pagerank.converged)
        if "IncrementalComponents" in self.tracked:
            components = self.tracked["IncrementalComponents"].obj
            tracked = len(self.forest.parent)
            assert [components.component(v) for v in range(tracked)] == [self.forest.find(v) for v in range(tracked)]
            assert components.last_repaired_vertices == self.forest.last_repaired_vertices

    @invariant()
    def weighted_graph_matches_model(self):
        if not HAS_WEIGHTED:
            return
        assert (self.weighted.vertex_count, self.weighted.version) == (self.weighted_vertices, self.weighted_version)
        rows = [sorted((b, w) for (a, b), w in self.weighted_edges.items() if a == u)
                for u in range(self.weighted_vertices)]
        assert [self.weighted.neighbors(u) for u in range(self.weighted_vertices)] == rows
        if self.sssp is not None and self.sssp_synced:
            assert self.sssp.distances == sssp_reference(self.weighted_edges, self.weighted_vertices, 0)


GraphMachine.TestCase.settings = settings(max_examples=EXAMPLES, stateful_step_count=30, deadline=None,
                                          database=None, suppress_health_check=list(HealthCheck))
TestGraphMachine = GraphMachine.TestCase
