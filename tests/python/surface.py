"""The module's whole Python surface as one table, for the tests that call everything with anything.

Each class of the module appears once in CLASSES (how to build one on a scene, how to read its whole
observable state) and each constructor, method and function once in CALLS (its parameters with their
kinds, and the exceptions it documents beyond the TypeError of a failed conversion and the MemoryError
of a failed allocation). Names the module does not register (yet) are skipped, so a new class is one
entry in each table.
"""

import dataclasses
import math
from typing import Callable

import kelvane

# Parameter kinds: what a valid value looks like (see strategies.valid_value).
VERTEX = "vertex"          # 32-bit unsigned vertex id
COUNT = "count"            # 64-bit unsigned vertex count
U64 = "u64"                # 64-bit unsigned timestamp or weight
ITERATIONS = "iterations"  # 64-bit unsigned iteration count
FLOAT = "float"            # double
BOOL = "bool"
TEXT = "text"
GRAPH = "graph"
WEIGHTED_GRAPH = "weighted_graph"
BATCH = "batch"
WEIGHTED_BATCH = "weighted_batch"
EDGE_ARRAY = "edge_array"
CSR = "csr"
COLUMN = "column"
TABLE = "table"


@dataclasses.dataclass(frozen=True)
class Param:
    name: str
    kind: str
    keyword: bool = True     # False: positional only
    required: bool = True


def P(name, kind, **options):
    return Param(name, kind, **options)


class Scene:
    """A small graph, a weighted graph, two batches and every analysis the module has, built on them.

    Variants: "plain"; "empty" (graphs without vertices); "stale" (the graphs changed after the analyses
    were built, so their results are shorter than the graphs and out of date).
    """

    VARIANTS = ("plain", "empty", "stale")

    def __init__(self, directed=False, variant="plain"):
        self.directed = directed
        empty = variant == "empty"
        self.graph = kelvane.Graph(0 if empty else 6, directed=directed)
        for u, v in [] if empty else [(0, 1), (1, 2), (2, 0), (2, 3), (3, 3), (4, 5)]:
            self.graph.add_edge(u, v)
        self.batch = kelvane.UpdateBatch()
        for kind, u, v in [("add", 1, 3), ("remove", 4, 5), ("add", 5, 7), ("remove", 0, 9)]:
            getattr(self.batch, kind)(u, v)
        self.weighted_graph = kelvane.WeightedGraph(0 if empty else 5, directed=directed) if has("WeightedGraph") else None
        self.weighted_batch = kelvane.WeightedUpdateBatch()
        for kind, args in [("add", (0, 1, 4)), ("add", (1, 2, 1)), ("update", (0, 2, 9)), ("remove", (3, 4))]:
            getattr(self.weighted_batch, kind)(*args)
        if self.weighted_graph is not None and not empty:
            self.weighted_graph.apply(self.weighted_batch)
        self.objects = {"UpdateBatch": self.batch, "Graph": self.graph,
                        "WeightedUpdateBatch": self.weighted_batch}
        if self.weighted_graph is not None:
            self.objects["WeightedGraph"] = self.weighted_graph
        for name, entry in CLASSES.items():
            if name not in self.objects and entry.build is not None and has(name):
                self.objects[name] = entry.build(self)
        if variant == "stale":
            self.graph.add_edge(2, 9)
            self.graph.remove_edge(0, 1)
            if self.weighted_graph is not None:
                behind = kelvane.WeightedUpdateBatch()
                behind.add(1, 7, 3)
                behind.remove(0, 1)
                self.weighted_graph.apply(behind)

    def check(self):
        check_graph(self.graph, self.directed)
        if self.weighted_graph is not None:
            check_graph(self.weighted_graph, self.directed)

    def state(self):
        """Everything observable about every object of the scene, as plain Python values."""
        return {name: CLASSES[name].state(obj) for name, obj in self.objects.items()}


class On:
    """The graphs an analysis is built on, for ClassEntry.build outside a Scene."""

    def __init__(self, graph, weighted_graph=None):
        self.graph, self.weighted_graph = graph, weighted_graph


def has(name):
    return hasattr(kelvane, name)


def batch_effect(batch, weighted):
    """What a batch does to a fresh directed graph holding a few edges: the only window into a batch."""
    if weighted:
        if not has("WeightedGraph"):
            return None
        graph = kelvane.WeightedGraph(3, directed=True)
        seed = kelvane.WeightedUpdateBatch()
        for u, v, w in [(0, 1, 5), (1, 2, 6), (2, 0, 7)]:
            seed.add(u, v, w)
        graph.apply(seed)
    else:
        graph = kelvane.Graph(3, directed=True)
        for u, v in [(0, 1), (1, 2), (2, 0)]:
            graph.add_edge(u, v)
    graph.apply(batch)
    return graph_state(graph)


# Rows read of a graph whose range a huge id has grown: every id the tests name is below this or near the top.
READ_ROWS = 256


def read_ids(n):
    return range(n) if n <= READ_ROWS else [*range(READ_ROWS), n - 1]


def graph_state(graph):
    n = graph.vertex_count
    return {"vertex_count": n, "version": graph.version, "rows": [graph.neighbors(u) for u in read_ids(n)]}


def check_graph(graph, directed):
    """Rows ascending without repeats and inside the range; undirected rows mirror each other."""
    n = graph.vertex_count
    for u in read_ids(n):
        row = graph.neighbors(u)
        entries = [entry[0] for entry in row] if row and isinstance(row[0], tuple) else row
        assert entries == sorted(set(entries)) and all(v < n for v in entries), (u, row)
        if not directed:
            for entry in row:
                v = entry[0] if isinstance(entry, tuple) else entry
                back = graph.neighbors(v)
                assert (u, entry[1]) in back if isinstance(entry, tuple) else u in back, (u, v)


def weighted_graph_state(graph):
    return dict(graph_state(graph), directed=graph.directed)


def floats(values):
    """Floats compared by bit pattern, so that NaN equals NaN and -0.0 differs from 0.0."""
    return [(math.copysign(1, x), x) if not math.isnan(x) else "nan" for x in values]


def pagerank_state(pagerank):
    return {"values": floats(pagerank.values), "last_repaired_vertices": pagerank.last_repaired_vertices,
            "last_repair_iterations": pagerank.last_repair_iterations,
            "residuals": floats([pagerank.last_residual_l1, pagerank.last_residual_linf]),
            "last_full_recompute_converged": pagerank.last_full_recompute_converged}


@dataclasses.dataclass(frozen=True)
class ClassEntry:
    state: Callable
    build: Callable = None   # builds one on a Scene; None for the graphs and batches the scene owns


CLASSES = {
    "UpdateBatch": ClassEntry(lambda b: batch_effect(b, weighted=False)),
    "Graph": ClassEntry(graph_state),
    "IncrementalTriangleCount": ClassEntry(lambda t: t.value(), lambda s: kelvane.IncrementalTriangleCount(s.graph)),
    "IncrementalBFS": ClassEntry(lambda b: b.distances, lambda s: kelvane.IncrementalBFS(s.graph, 0)),
    "IncrementalComponents": ClassEntry(
        lambda c: ([c.component(v) for v in range(40)], c.last_repaired_vertices),
        lambda s: kelvane.IncrementalComponents(s.graph)),
    "IncrementalKCore": ClassEntry(lambda k: (k.core, k.last_repaired_vertices),
                                  lambda s: kelvane.IncrementalKCore(s.graph)),
    "IncrementalPageRank": ClassEntry(pagerank_state, lambda s: kelvane.IncrementalPageRank(s.graph)),
    "WeightedUpdateBatch": ClassEntry(lambda b: batch_effect(b, weighted=True)),
    "WeightedGraph": ClassEntry(weighted_graph_state),
    "IncrementalWeightedSSSP": ClassEntry(lambda s: s.distances,
                                         lambda s: kelvane.IncrementalWeightedSSSP(s.weighted_graph, 0)),
}


@dataclasses.dataclass(frozen=True)
class CallEntry:
    name: str                # "Class.method", "Class" for a constructor, "function" for a module function
    params: tuple
    raises: tuple = ()       # documented exceptions beyond TypeError and MemoryError
    # Errors a duck-typed argument's own code raises, and NumPy's conversion errors, pass through.
    passes_through_argument_errors: bool = False
    # Changes nothing observable even when it succeeds (constructors, importers, reads, compaction).
    pure: bool = False

    @property
    def owner(self):
        return self.name.split(".")[0]

    @property
    def available(self):
        return has(self.owner)

    def target(self, scene):
        owner, _, member = self.name.partition(".")
        if not member:
            return getattr(kelvane, owner)
        return getattr(scene.objects[owner], member)


VID = dict(keyword=False)
BATCH_ONLY = (P("batch", BATCH, keyword=False),)
WEIGHTED_BATCH_ONLY = (P("batch", WEIGHTED_BATCH, keyword=False),)
# Passing None for a graph or batch fails with an empty RuntimeError once the call begins.
NONE_REF = (RuntimeError,)

CALLS = [
    CallEntry("UpdateBatch", (), pure=True),
    CallEntry("UpdateBatch.add", (P("u", VERTEX), P("v", VERTEX), P("timestamp", U64, required=False))),
    CallEntry("UpdateBatch.remove", (P("u", VERTEX), P("v", VERTEX), P("timestamp", U64, required=False))),
    CallEntry("Graph", (P("vertices", COUNT, required=False), P("directed", BOOL, required=False)),
             raises=(ValueError,), pure=True),
    CallEntry("Graph.add_edge", (P("u", VERTEX, **VID), P("v", VERTEX, **VID))),
    CallEntry("Graph.remove_edge", (P("u", VERTEX, **VID), P("v", VERTEX, **VID))),
    CallEntry("Graph.apply", BATCH_ONLY, raises=NONE_REF),
    CallEntry("Graph.neighbors", (P("u", VERTEX, **VID),), pure=True),
    CallEntry("Graph.compact", (), pure=True),
    CallEntry("IncrementalTriangleCount", (P("graph", GRAPH, keyword=False),), raises=NONE_REF, pure=True),
    CallEntry("IncrementalTriangleCount.value", (), pure=True),
    CallEntry("IncrementalTriangleCount.apply", BATCH_ONLY, raises=NONE_REF),
    CallEntry("IncrementalBFS", (P("graph", GRAPH), P("source", VERTEX)), raises=NONE_REF, pure=True),
    CallEntry("IncrementalBFS.apply", BATCH_ONLY, raises=NONE_REF),
    CallEntry("IncrementalBFS.recompute", ()),
    CallEntry("IncrementalComponents", (P("graph", GRAPH),), raises=NONE_REF, pure=True),
    CallEntry("IncrementalComponents.component", (P("v", VERTEX, **VID),), pure=True),
    CallEntry("IncrementalComponents.apply", BATCH_ONLY, raises=NONE_REF),
    CallEntry("IncrementalKCore", (P("graph", GRAPH),), raises=NONE_REF, pure=True),
    CallEntry("IncrementalKCore.apply", BATCH_ONLY, raises=NONE_REF),
    CallEntry("IncrementalKCore.recompute", ()),
    CallEntry("IncrementalPageRank", (P("graph", GRAPH), P("damping", FLOAT, required=False)), raises=NONE_REF,
             pure=True),
    CallEntry("IncrementalPageRank.apply",
             (P("batch", BATCH), P("local_iterations", ITERATIONS, required=False),
              P("tol", FLOAT, required=False), P("full_fallback_fraction", FLOAT, required=False)),
             raises=NONE_REF),
    CallEntry("IncrementalPageRank.recompute",
             (P("max_iterations", ITERATIONS, required=False), P("tol", FLOAT, required=False))),
    CallEntry("IncrementalPageRank.validate_against_full",
             (P("reference_max_iterations", ITERATIONS, required=False), P("reference_tol", FLOAT, required=False),
              P("l1_tolerance", FLOAT, required=False), P("linf_tolerance", FLOAT, required=False)), pure=True),
    CallEntry("IncrementalPageRank.apply_validated",
             (P("batch", BATCH), P("local_iterations", ITERATIONS, required=False),
              P("local_tol", FLOAT, required=False), P("full_fallback_fraction", FLOAT, required=False),
              P("reference_max_iterations", ITERATIONS, required=False), P("reference_tol", FLOAT, required=False),
              P("l1_tolerance", FLOAT, required=False), P("linf_tolerance", FLOAT, required=False)),
             raises=NONE_REF),
    CallEntry("PageRankValidation", (), pure=True),
    CallEntry("WeightedUpdateBatch", (), pure=True),
    CallEntry("WeightedUpdateBatch.add",
             (P("u", VERTEX), P("v", VERTEX), P("weight", U64), P("timestamp", U64, required=False))),
    CallEntry("WeightedUpdateBatch.remove", (P("u", VERTEX), P("v", VERTEX), P("timestamp", U64, required=False))),
    CallEntry("WeightedUpdateBatch.update",
             (P("u", VERTEX), P("v", VERTEX), P("weight", U64), P("timestamp", U64, required=False))),
    CallEntry("WeightedGraph", (P("vertices", COUNT, required=False), P("directed", BOOL, required=False)),
             raises=(ValueError,), pure=True),
    CallEntry("WeightedGraph.apply", WEIGHTED_BATCH_ONLY, raises=NONE_REF),
    CallEntry("WeightedGraph.weight", (P("u", VERTEX, **VID), P("v", VERTEX, **VID)), pure=True),
    CallEntry("WeightedGraph.neighbors", (P("u", VERTEX, **VID),), pure=True),
    CallEntry("IncrementalWeightedSSSP", (P("graph", WEIGHTED_GRAPH), P("source", VERTEX)), raises=NONE_REF, pure=True),
    CallEntry("IncrementalWeightedSSSP.apply", WEIGHTED_BATCH_ONLY, raises=NONE_REF),
    CallEntry("IncrementalWeightedSSSP.recompute", ()),
    CallEntry("from_numpy_edges", (P("edges", EDGE_ARRAY), P("directed", BOOL, required=False)),
             raises=(ValueError, OverflowError), passes_through_argument_errors=True, pure=True),
    CallEntry("from_scipy_csr", (P("csr", CSR), P("directed", BOOL, required=False)),
             raises=(ValueError, OverflowError, RuntimeError), passes_through_argument_errors=True, pure=True),
    CallEntry("from_arrow_columns", (P("src", COLUMN), P("dst", COLUMN), P("directed", BOOL, required=False)),
             raises=(ValueError, OverflowError), passes_through_argument_errors=True, pure=True),
    CallEntry("from_arrow_table",
             (P("table", TABLE), P("src", TEXT, required=False), P("dst", TEXT, required=False),
              P("directed", BOOL, required=False)),
             raises=(ValueError, OverflowError), passes_through_argument_errors=True, pure=True),
]

# Read-only properties and attributes, read after every call and refused on assignment.
PROPERTIES = {
    "Graph": ("version", "vertex_count"),
    "PageRankValidation": ("l1_error", "linf_error", "local_residual_l1", "local_residual_linf",
                           "reference_residual_l1", "reference_residual_linf", "reference_iterations",
                           "reference_converged", "within_tolerance", "fallback_applied"),
    "IncrementalBFS": ("distances", "unreachable"),
    "IncrementalComponents": ("last_repaired_vertices",),
    "IncrementalKCore": ("core", "last_repaired_vertices"),
    "IncrementalPageRank": ("values", "last_repaired_vertices", "last_repair_iterations", "last_residual_l1",
                            "last_residual_linf", "last_full_recompute_converged"),
    "WeightedGraph": ("version", "vertex_count", "directed"),
    "IncrementalWeightedSSSP": ("distances", "unreachable"),
}


def available_calls():
    return [call for call in CALLS if call.available]
