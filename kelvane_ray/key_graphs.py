"""The graphs and analyses of one key: one graph shared by the unweighted analyses, fed through a group.

The unweighted analyses (triangles, bfs, components, kcore, pagerank) sit on one Graph and take each batch
through a kelvane_ext.AnalysisGroup: one graph application plus each member's repair, with the results
each member's own apply on a graph of its own gives. The weighted analysis (sssp) keeps a WeightedGraph,
the only kind it runs on; a weighted fleet without sssp still keeps one, which holds the weights for
snapshots and exports. Applying a batch costs filling the kelvane batch from the record's columns in
place (kelvane_ext.update_batch, weighted and unweighted once each) plus the repairs. Without the
companion module (no group there) each unweighted analysis keeps a graph of its own, batches filled
record by record.
"""

from __future__ import annotations

import io
import itertools
import operator
from collections import deque
from collections.abc import Callable
from typing import Any

import numpy as np

import kelvane

from .settings import FleetSettings
from .updates import REMOVE

_ext: Any
try:
    import kelvane_ext as _ext
except ImportError:  # a kelvane without its companion module: batches filled record by record
    _ext = None

Result = int | list[int] | list[float]
_CLASSES = {"triangles": kelvane.IncrementalTriangleCount, "bfs": kelvane.IncrementalBFS,
            "components": kelvane.IncrementalComponents, "kcore": kelvane.IncrementalKCore,
            "pagerank": kelvane.IncrementalPageRank}


def checkpoints_available() -> bool:
    """Whether snapshots can hold checkpoints (they need the companion module)."""
    return _ext is not None


def load_many(data: Any, offsets: np.ndarray, graph: type, analyses: list[Any]) -> Any:
    """kelvane_ext.load_many: the checkpoints laid end to end in data, each of that graph and those
    analyses, loaded and checked; their objects are taken one by one (LoadedCheckpoints.take)."""
    return _ext.load_many(data, offsets, graph=graph, analyses=analyses)


_TAKEN_LATE = frozenset(("unweighted", "group", "weighted_graph", "sssp"))


class Restorer:
    """What every key's checkpoints must hold under the settings, worked out once per restore."""

    def __init__(self, settings: FleetSettings) -> None:
        self.names = [name for name in settings.analyses if name != "sssp"]
        self.classes = [_CLASSES[name] for name in self.names]
        self.weighted_classes = [kelvane.IncrementalWeightedSSSP] if "sssp" in settings.analyses else []


# A pending key: the restorer, the LoadedCheckpoints its objects come from, its index there, its vertices.
_Pending = tuple[Restorer, Any, Any, int, int]


def _consume(calls: Any) -> None:
    deque(calls, maxlen=0)


def _fill_unweighted(u: list[int], v: list[int], ops: list[int], same: bool) -> kelvane.UpdateBatch:
    batch = kelvane.UpdateBatch()
    if same:
        _consume(map(batch.remove if ops[0] == REMOVE else batch.add, u, v))
        return batch
    by_op = (batch.remove, batch.add, batch.add)
    _consume(map(operator.call, [by_op[o] for o in ops], u, v))
    return batch


def _fill_weighted(u: list[int], v: list[int], ops: list[int], weights: list[int],
                   same: bool) -> kelvane.WeightedUpdateBatch:
    batch = kelvane.WeightedUpdateBatch()
    if same and ops[0] == REMOVE:
        _consume(map(batch.remove, u, v))
    elif same:
        _consume(map(batch.add, u, v, weights))
    else:
        remove, add = batch.remove, batch.add
        for a, b, o, w in zip(u, v, ops, weights):
            if o == REMOVE:
                remove(a, b)
            else:
                add(a, b, w)
    return batch


class KeyGraphs:
    """One key's graphs and analyses, in the order the fleet's settings name them."""

    __slots__ = ("settings", "unweighted", "group", "weighted_graph", "sssp", "_edge_count", "_edge_version",
                 "_batches", "_pending")

    def __init__(self, settings: FleetSettings, graphs: dict[str, kelvane.Graph] | None = None,
                 weighted_graph: kelvane.WeightedGraph | None = None) -> None:
        """`graphs`: the graph of each unweighted analysis (one object for all of them with the companion
        module); fresh empty ones when None."""
        self.settings = settings
        self._pending: _Pending | None = None
        directed = settings.directed
        self.unweighted: dict[str, tuple[kelvane.Graph, Any]] = {}
        shared = kelvane.Graph(0, directed=directed) if _ext is not None and graphs is None else None
        for name, options in settings.analyses.items():
            if name == "sssp":
                continue
            graph = graphs[name] if graphs is not None else \
                shared if shared is not None else kelvane.Graph(0, directed=directed)
            self.unweighted[name] = (graph, self._analysis(name, options, graph))
        self.group = None
        if _ext is not None and self.unweighted:
            graph = next(iter(self.unweighted.values()))[0]
            self.group = _ext.AnalysisGroup(graph, [analysis for _, analysis in self.unweighted.values()])
        self.weighted_graph = None
        self.sssp: kelvane.IncrementalWeightedSSSP | None = None
        if settings.weighted:
            self.weighted_graph = weighted_graph if weighted_graph is not None else \
                kelvane.WeightedGraph(0, directed=directed)
            if "sssp" in settings.analyses:
                self.sssp = kelvane.IncrementalWeightedSSSP(self.weighted_graph, int(settings.analyses["sssp"]["source"]))
        self._edge_count = 0
        self._edge_version = -1
        self._batches = 0  # since this object was made: change sets of a loaded key are unknown until one

    @staticmethod
    def _analysis(name: str, options: dict[str, int | float], graph: kelvane.Graph) -> Any:
        if name == "triangles":
            return kelvane.IncrementalTriangleCount(graph)
        if name == "bfs":
            return kelvane.IncrementalBFS(graph, int(options["source"]))
        if name == "components":
            return kelvane.IncrementalComponents(graph)
        if name == "kcore":
            return kelvane.IncrementalKCore(graph)
        if name == "pagerank":
            return kelvane.IncrementalPageRank(graph, float(options["damping"]))
        raise ValueError(f"unknown analysis {name!r}")

    @classmethod
    def restore(cls, settings: FleetSettings, vertices: int, u: np.ndarray, v: np.ndarray,
                weights: np.ndarray | None) -> KeyGraphs:
        """The graphs rebuilt from a snapshot's edges (u <= v once each when undirected) and vertex count;
        every analysis starts from a fresh computation on them."""
        edges = np.ascontiguousarray(np.stack([u, v], axis=1).astype(np.uint32))
        graphs: dict[str, kelvane.Graph] = {}
        shared = None
        for name in settings.analyses:
            if name == "sssp":
                continue
            if shared is None or _ext is None:
                shared = kelvane.from_numpy_edges(edges, directed=settings.directed)
                if shared.vertex_count < vertices:
                    shared.remove_edge(vertices - 1, vertices - 1)  # grows the range; no such edge exists
            graphs[name] = shared
        weighted_graph = None
        if settings.weighted:
            assert weights is not None
            weighted_graph = kelvane.WeightedGraph(vertices, directed=settings.directed)
            if _ext is not None:
                weighted_graph.apply(_ext.weighted_update_batch(u, v, weight=weights))
            else:
                batch = kelvane.WeightedUpdateBatch()
                _consume(map(batch.add, u.tolist(), v.tolist(), weights.tolist()))
                weighted_graph.apply(batch)
        return cls(settings, graphs, weighted_graph)

    # ------------------------------------------------------------ checkpoints

    def checkpoint(self) -> tuple[bytes, bytes | None]:
        """The kelvane_ext checkpoints of the key's graph with its unweighted analyses (empty bytes without
        any) and, weighted, of its weighted graph with sssp: O(edges + vertices) bytes, nothing computed."""
        plain = b""
        if self.unweighted:
            buffer = io.BytesIO()
            _ext.save_to(buffer, next(iter(self.unweighted.values()))[0], [a for _, a in self.unweighted.values()])
            plain = buffer.getvalue()
        weighted = None
        if self.weighted_graph is not None:
            buffer = io.BytesIO()
            _ext.save_to(buffer, self.weighted_graph, [self.sssp] if self.sssp is not None else [])
            weighted = buffer.getvalue()
        return plain, weighted

    @classmethod
    def from_checkpoint(cls, settings: FleetSettings, plain: bytes, weighted: bytes | None) -> KeyGraphs:
        """The key as checkpoint() saved it, its analyses loaded with their state (nothing recomputed).
        ValueError (kelvane_ext.CheckpointError among them) when the checkpoints are damaged or hold other
        analyses than the settings name."""
        names = [name for name in settings.analyses if name != "sssp"]
        if not names and plain:
            raise ValueError("the checkpoint holds a graph the fleet does not keep")
        if settings.weighted and weighted is None:
            raise ValueError("the weighted graph's checkpoint is missing")
        return cls.from_loaded(settings, Restorer(settings), _ext.loads(plain) if names else None,
                               _ext.loads(weighted) if settings.weighted and weighted is not None else None)

    @classmethod
    def from_loaded(cls, settings: FleetSettings, restorer: Restorer, plain: tuple[Any, Any] | None,
                    weighted: tuple[Any, Any] | None) -> KeyGraphs:
        """The key around what kelvane_ext loaded from its checkpoints: (graph, analyses) of its unweighted
        analyses and, weighted, (weighted graph, analyses). ValueError when they hold other analyses than
        the settings name. O(1) objects, nothing copied or computed; the group that applies batches is made
        by the first batch (most keys of a recovering shard wait a while for theirs)."""
        self = cls.__new__(cls)
        self.settings = settings
        self._pending = None
        self._take(restorer, plain, weighted)
        self._edge_count, self._edge_version, self._batches = 0, -1, 0
        return self

    @classmethod
    def pending(cls, settings: FleetSettings, restorer: Restorer, plain: Any, weighted: Any, vertices: list[int],
                edges: list[int]) -> list[KeyGraphs]:
        """The keys whose checkpoints one kelvane_ext.load_many call loaded and checked (plain, weighted:
        its LoadedCheckpoints, or None), in their order; each takes its objects from there when first used,
        and until then knows only its vertex and edge counts (the snapshot's). O(1) per key."""
        new = cls.__new__
        keys = []
        for index, (vertex_count, edge_count) in enumerate(zip(vertices, edges)):
            self = new(cls)
            self.settings = settings
            self._pending = (restorer, plain, weighted, index, vertex_count)
            self._edge_count, self._edge_version, self._batches = edge_count, -1, 0
            keys.append(self)
        return keys

    def __getattr__(self, name: str) -> Any:
        # Reached only for a slot not set: the objects of a pending key, taken now.
        pending = self._pending
        if pending is None or name not in _TAKEN_LATE:
            raise AttributeError(name)
        self._pending = None
        restorer, plain, weighted, index, _ = pending
        # load_many checked the classes already.
        self._take(restorer, plain.take(index) if plain is not None else None,
                   weighted.take(index) if weighted is not None else None, checked=True)
        return object.__getattribute__(self, name)

    def _take(self, restorer: Restorer, plain: tuple[Any, Any] | None, weighted: tuple[Any, Any] | None,
              checked: bool = False) -> None:
        self.unweighted, self.group = {}, None
        if plain is not None:
            graph, analyses = plain
            if type(analyses) is not tuple:  # a checkpoint saved as a group
                analyses = tuple(analyses.analyses)
            if not checked and (type(graph) is not kelvane.Graph or list(map(type, analyses)) != restorer.classes):
                raise ValueError("the checkpoint holds another graph or other analyses than the fleet keeps")
            self.unweighted = dict(zip(restorer.names, zip(itertools.repeat(graph), analyses)))
        self.weighted_graph, self.sssp = None, None
        if weighted is not None:
            graph, analyses = weighted
            if not checked and (type(graph) is not kelvane.WeightedGraph
                                or list(map(type, analyses)) != restorer.weighted_classes):
                raise ValueError("the weighted checkpoint holds another graph or other analyses than the fleet "
                                 "keeps")
            self.weighted_graph = graph
            self.sssp = analyses[0] if analyses else None

    def apply(self, u: np.ndarray, v: np.ndarray, kinds: np.ndarray, weights: np.ndarray | None) -> None:
        """Applies one batch, in order, to every analysis: uint32 ids, uint8 kinds (0 remove, 1 add or a new
        weight) and, weighted, uint64 weights (0 for removals)."""
        self._batches += 1
        if _ext is None:
            self._apply_lists(u.tolist(), v.tolist(), kinds.tolist(), weights.tolist() if weights is not None else None)
            return
        if self.unweighted:
            group = self.group
            if group is None:  # a key loaded from a checkpoint, until its first batch
                group = self.group = _ext.AnalysisGroup(next(iter(self.unweighted.values()))[0],
                                                        [analysis for _, analysis in self.unweighted.values()])
            group.apply(_ext.update_batch(u, v, kind=kinds))
        if self.weighted_graph is not None:
            weighted_batch = _ext.weighted_update_batch(u, v, weight=weights, kind=kinds)
            (self.sssp or self.weighted_graph).apply(weighted_batch)

    def _apply_lists(self, u: list[int], v: list[int], ops: list[int], weights: list[int] | None) -> None:
        same = ops.count(ops[0]) == len(ops)
        if self.unweighted:
            batch = _fill_unweighted(u, v, ops, same)
            for _, analysis in self.unweighted.values():
                analysis.apply(batch)
        if self.weighted_graph is not None:
            assert weights is not None
            weighted_batch = _fill_weighted(u, v, ops, weights, same)
            (self.sssp or self.weighted_graph).apply(weighted_batch)

    # ------------------------------------------------------------ reading

    @property
    def vertex_count(self) -> int:
        if self._pending is not None:
            return self._pending[4]
        graph = self.weighted_graph if self.weighted_graph is not None else next(iter(self.unweighted.values()))[0]
        return int(graph.vertex_count)

    def edges(self) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
        """Every edge once (undirected: with u <= v), ascending by u then v, and the weights if weighted."""
        n = self.vertex_count
        weights = None
        if self.weighted_graph is not None:
            rows_w = [self.weighted_graph.neighbors(x) for x in range(n)]
            counts = np.fromiter(map(len, rows_w), dtype=np.int64, count=n)
            pairs = np.fromiter(itertools.chain.from_iterable(rows_w), dtype=np.dtype((np.uint64, 2)),
                                count=int(counts.sum())).reshape(-1, 2)
            targets, weights = pairs[:, 0].astype(np.uint32), pairs[:, 1]
        else:
            graph = next(iter(self.unweighted.values()))[0]
            rows = [graph.neighbors(x) for x in range(n)]
            counts = np.fromiter(map(len, rows), dtype=np.int64, count=n)
            targets = np.fromiter(itertools.chain.from_iterable(rows), dtype=np.uint32, count=int(counts.sum()))
        sources = np.repeat(np.arange(n, dtype=np.uint32), counts)
        if not self.settings.directed:
            keep = targets >= sources
            sources, targets = sources[keep], targets[keep]
            weights = weights[keep] if weights is not None else None
        return sources, targets, weights

    def _version(self) -> int:
        graph = self.weighted_graph if self.weighted_graph is not None else next(iter(self.unweighted.values()))[0]
        return int(graph.version)

    @property
    def edge_count(self) -> int:
        """The number of edges (an undirected edge once), recounted only after a change."""
        if self._pending is not None:
            return self._edge_count
        version = self._version()
        if version != self._edge_version:
            self._edge_count = len(self.edges()[0])
            self._edge_version = version
        return self._edge_count

    def _component_roots(self) -> list[int]:
        graph, analysis = self.unweighted["components"]
        component: Callable[[int], int] = analysis.component
        return [component(x) for x in range(graph.vertex_count)]

    def result(self, name: str) -> Result:
        """What the analysis reports: a count, distances, component labels, core numbers or values."""
        if name == "sssp":
            assert self.sssp is not None
            return list(self.sssp.distances)
        analysis = self.unweighted[name][1]
        if name == "triangles":
            return int(analysis.value())
        if name == "bfs":
            return list(analysis.distances)
        if name == "components":
            # Union-find roots depend on the order of the updates; the smallest vertex of each component
            # does not, so a graph rebuilt from a snapshot labels its components alike.
            first: dict[int, int] = {}
            return [first.setdefault(root, x) for x, root in enumerate(self._component_roots())]
        if name == "kcore":
            return list(analysis.core)
        return list(analysis.values)

    def result_array(self, name: str) -> np.ndarray:
        """The per-vertex result of an analysis as a NumPy array, read in place where kelvane_ext is there."""
        if _ext is None:
            return np.asarray(self.result(name))
        if name == "sssp":
            assert self.sssp is not None
            return np.asarray(_ext.distances(self.sssp))
        analysis = self.unweighted[name][1]
        if name == "bfs":
            return np.asarray(_ext.distances(analysis))
        if name == "kcore":
            return np.asarray(_ext.core_numbers(analysis))
        if name == "pagerank":
            return np.asarray(_ext.pagerank_values(analysis))
        roots = np.asarray(_ext.component_roots(analysis))
        # Each vertex's label is the first (smallest) vertex with its root.
        _, first, inverse = np.unique(roots, return_index=True, return_inverse=True)
        labels: np.ndarray = first[inverse].astype(np.uint32)
        return labels

    def changed_vertices(self, name: str) -> np.ndarray | None:
        """The ascending uint32 ids whose result the key's last batch changed (for components: whose
        union-find root changed); None when no batch has reached the analysis since it was built."""
        if _ext is None:
            raise RuntimeError("change sets need the companion module kelvane_ext")
        if not self._batches:
            return None
        analysis = self.sssp if name == "sssp" else self.unweighted[name][1]
        changed = _ext.changed_vertices(analysis)
        return None if changed is None else np.asarray(changed)

    def component(self, vertex: int) -> int:
        """The label of a vertex's component: its smallest vertex."""
        labels = self.result("components")
        assert isinstance(labels, list)
        return int(labels[vertex])

    def summary(self) -> dict[str, Any]:
        """The summary columns of this key, by name."""
        row: dict[str, Any] = {"vertices": self.vertex_count, "edges": self.edge_count}
        for name in self.settings.analyses:
            if name == "triangles":
                row["triangles"] = self.result("triangles")
            elif name == "components":
                row["components"] = len(set(self._component_roots()))
            elif name == "kcore":
                row["largest_core"] = max(self.unweighted["kcore"][1].core, default=0)
            elif name == "bfs":
                distances = self.unweighted["bfs"][1].distances
                row["bfs_reached"] = len(distances) - distances.count(kelvane.IncrementalBFS.unreachable)
            elif name == "sssp":
                assert self.sssp is not None
                distances = self.sssp.distances
                row["sssp_reached"] = len(distances) - distances.count(kelvane.IncrementalWeightedSSSP.unreachable)
            elif name == "pagerank":
                values = self.unweighted["pagerank"][1].values
                top = max(range(len(values)), key=values.__getitem__) if values else -1
                row["pagerank_top_vertex"] = top
                row["pagerank_top_value"] = values[top] if values else 0.0
        return row
