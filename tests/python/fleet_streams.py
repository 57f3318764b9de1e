"""Seeded update streams over many keys, and their replay key by key in this process with kelvane alone.

A stream is a list of calls; each call is a dict of NumPy columns (key, u, v, op and, weighted, weight)
whose rows mix the keys while keeping each key's rows in order. A few hot keys get long batches in most
calls, many cold keys short ones now and then; every key's vertex range grows call by call; a third of
the rows remove edges (mostly present ones, some absent), weighted streams also change weights.
The replay applies each call's rows of one key as one batch to fresh kelvane analyses, each on its own
graph, which is what a fleet promises to do.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

import kelvane

ANALYSES_UNWEIGHTED = {"triangles": {}, "bfs": {"source": 2}, "components": {}, "kcore": {},
                       "pagerank": {"damping": 0.85}}
ANALYSES_WEIGHTED = {"sssp": {"source": 1}, "components": {}, "kcore": {}}


def stream(seed: int, *, keys: int = 40, hot: int = 3, calls: int = 10, weighted: bool = False,
           directed: bool = False, string_keys: bool = False) -> list[dict[str, np.ndarray]]:
    rng = np.random.default_rng(seed)
    names: list[Any] = [f"tenant-{i}" for i in range(keys)] if string_keys else \
        list(dict.fromkeys(int(x) for x in rng.integers(-(2**40), 2**40, size=keys)))
    present: dict[Any, dict[tuple[int, int], int]] = {name: {} for name in names}
    out = []
    for call in range(calls):
        rows: dict[Any, list[tuple[int, int, int, int]]] = {}
        active = names[:hot] + [n for n in names[hot:] if rng.random() < 0.35]
        for index, name in enumerate(active):
            is_hot = index < hot
            count = int(rng.integers(60, 160)) if is_hot else int(rng.integers(1, 9))
            limit = (12 if is_hot else 4) + call * (4 if is_hot else 1)
            edges = present[name]
            key_rows = []
            for _ in range(count):
                draw = rng.random()
                if edges and draw < 0.3:
                    u, v = list(edges)[int(rng.integers(len(edges)))]
                    if not directed and rng.random() < 0.5:
                        u, v = v, u
                    key_rows.append((u, v, 0, 0))
                elif draw < 0.34:
                    key_rows.append((int(rng.integers(limit)), int(rng.integers(limit)), 0, 0))
                elif weighted and edges and draw < 0.45:
                    u, v = list(edges)[int(rng.integers(len(edges)))]
                    key_rows.append((u, v, 2, int(rng.integers(1, 50))))
                else:
                    key_rows.append((int(rng.integers(limit)), int(rng.integers(limit)), 1,
                                     int(rng.integers(1, 50))))
                u, v, op, w = key_rows[-1]
                edge = (u, v) if directed else (min(u, v), max(u, v))
                if op == 0:
                    edges.pop(edge, None)
                else:
                    edges[edge] = w
            rows[name] = key_rows
        # Interleave the keys' rows at random, each key's rows keeping their order.
        order = [name for name, key_rows in rows.items() for _ in key_rows]
        rng.shuffle(order)
        cursor = dict.fromkeys(rows, 0)
        flat = []
        for name in order:
            flat.append((name, *rows[name][cursor[name]]))
            cursor[name] += 1
        columns: dict[str, np.ndarray] = {
            "key": np.array([r[0] for r in flat], dtype=str if string_keys else np.int64),
            "u": np.array([r[1] for r in flat], dtype=np.int64),
            "v": np.array([r[2] for r in flat], dtype=np.int64),
            # Half the calls name the operations, half give their codes.
            "op": (np.array([("remove", "add", "update")[r[3]] for r in flat]) if call % 2 else
                   np.array([r[3] for r in flat], dtype=np.int8)),
        }
        if weighted:
            columns["weight"] = np.array([r[4] for r in flat], dtype=np.uint64)
        out.append(columns)
    return out


def component_labels(roots: list[int]) -> list[int]:
    """Each vertex's smallest fellow vertex, from union-find roots."""
    first: dict[int, int] = {}
    return [first.setdefault(root, x) for x, root in enumerate(roots)]


@dataclass
class ReplayedKey:
    """One key's analyses in this process, each on its own graph."""

    analyses: dict[str, dict[str, Any]]
    directed: bool
    weighted: bool
    objects: dict[str, Any] = field(default_factory=dict)
    edges: dict[tuple[int, int], int] = field(default_factory=dict)
    changed: dict[str, list[int]] = field(default_factory=dict)

    def __post_init__(self) -> None:
        for name, options in self.analyses.items():
            if name == "sssp":
                graph = kelvane.WeightedGraph(0, directed=self.directed)
                self.objects[name] = kelvane.IncrementalWeightedSSSP(graph, options["source"])
                continue
            graph = kelvane.Graph(0, directed=self.directed)
            self.objects[name] = {
                "triangles": lambda: kelvane.IncrementalTriangleCount(graph),
                "bfs": lambda: kelvane.IncrementalBFS(graph, options["source"]),
                "components": lambda: kelvane.IncrementalComponents(graph),
                "kcore": lambda: kelvane.IncrementalKCore(graph),
                "pagerank": lambda: kelvane.IncrementalPageRank(graph, options["damping"]),
            }[name]()
            self.objects[name + ":graph"] = graph

    def apply(self, rows: list[tuple[int, int, int, int]]) -> None:
        plain, weighted = kelvane.UpdateBatch(), kelvane.WeightedUpdateBatch()
        for u, v, op, w in rows:
            if op == 0:
                plain.remove(u, v)
                weighted.remove(u, v)
            else:
                plain.add(u, v)
                (weighted.add if op == 1 else weighted.update)(u, v, w)
            edge = (u, v) if self.directed else (min(u, v), max(u, v))
            if op == 0:
                self.edges.pop(edge, None)
            else:
                self.edges[edge] = w if self.weighted else 0
        before = {name: self._compared(name) for name in self.analyses if name != "triangles"}
        for name, analysis in self.objects.items():
            if not name.endswith(":graph"):
                analysis.apply(weighted if name == "sssp" else plain)
        # What the batch changed, by a diff of whole results (a vertex the batch added had no value before).
        for name, old in before.items():
            new = self._compared(name)
            self.changed[name] = [x for x, value in enumerate(new) if x >= len(old) or old[x] != value]

    def _compared(self, name: str) -> list[Any]:
        """The values whose changes the analysis reports: results, and union-find roots for components."""
        if name == "components":
            graph = self.objects["components:graph"]
            return [self.objects[name].component(x) for x in range(graph.vertex_count)]
        return list(self.result(name))

    def result(self, name: str) -> Any:
        analysis = self.objects[name]
        if name == "triangles":
            return analysis.value()
        if name in ("bfs", "sssp"):
            return analysis.distances
        if name == "components":
            graph = self.objects["components:graph"]
            return component_labels([analysis.component(x) for x in range(graph.vertex_count)])
        if name == "kcore":
            return analysis.core
        return analysis.values


class Replay:
    """Every key's analyses, fed call by call: each call's rows of a key applied as one batch."""

    def __init__(self, analyses: dict[str, dict[str, Any]], *, directed: bool, weighted: bool) -> None:
        self.analyses, self.directed, self.weighted = analyses, directed, weighted
        self.keys: dict[Any, ReplayedKey] = {}

    def feed(self, call: dict[str, np.ndarray]) -> dict[Any, ReplayedKey]:
        codes = {"remove": 0, "add": 1, "update": 2}
        by_key: dict[Any, list[tuple[int, int, int, int]]] = {}
        weights = call["weight"].tolist() if self.weighted else [0] * len(call["u"])
        for key, u, v, op, w in zip(call["key"].tolist(), call["u"].tolist(), call["v"].tolist(),
                                    call["op"].tolist(), weights):
            by_key.setdefault(key, []).append((u, v, codes.get(op, op), w))
        for key, rows in by_key.items():
            if key not in self.keys:
                self.keys[key] = ReplayedKey(self.analyses, self.directed, self.weighted)
            self.keys[key].apply(rows)
        return self.keys


def replay(calls: list[dict[str, np.ndarray]], analyses: dict[str, dict[str, Any]], *, directed: bool,
           weighted: bool) -> dict[Any, ReplayedKey]:
    """Every key's analyses after the calls."""
    replaying = Replay(analyses, directed=directed, weighted=weighted)
    for call in calls:
        replaying.feed(call)
    return replaying.keys


def sorted_edges(table: Any) -> list[tuple[int, ...]]:
    """The rows of an edges table (u, v and weight when present) as sorted tuples."""
    columns = [table.column(name).to_pylist() for name in table.column_names]
    return sorted(zip(*columns))


def expected_edges(replayed: ReplayedKey) -> list[tuple[int, ...]]:
    if replayed.weighted:
        return sorted((u, v, w) for (u, v), w in replayed.edges.items())
    return sorted(replayed.edges)


def crash_stream(seed: int) -> list[dict[str, np.ndarray]]:
    """A stream of 24 calls in which one very hot key (4,000 rows a call) makes its shard lag behind the
    others, so that a crash finds the shards at different calls."""
    rng = np.random.default_rng(1000 + seed)
    calls = stream(100 + seed, keys=40, hot=3, calls=24)
    for call in calls:
        rows = 4000
        hot = {"key": np.full(rows, 7, dtype=np.int64), "u": rng.integers(0, 300, rows),
               "v": rng.integers(0, 300, rows), "op": (rng.random(rows) < 0.8).astype(np.int8)}
        for name in ("key", "u", "v"):
            call[name] = np.concatenate([call[name], hot[name]])
        ops = call["op"]
        if ops.dtype.kind in "US":
            ops = np.array([{"remove": 0, "add": 1, "update": 2}[o] for o in ops.tolist()], dtype=np.int8)
        call["op"] = np.concatenate([ops, hot["op"]])
    return calls
