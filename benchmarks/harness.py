"""Shared benchmark harness: graph generators, one timing helper, peers, a printed table and JSON output.

Every benchmark module (bench_*.py) defines ``run(report, options)`` and records rows with ``report.add``.
Peers run single-threaded: OMP_NUM_THREADS is pinned before any peer is imported.
"""

from __future__ import annotations

import gc
import json
import os
import statistics
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

CACHE = Path(os.environ.get("KELVANE_BENCH_CACHE", Path.home() / ".cache" / "kelvane-bench"))


# ---------------------------------------------------------------- generators

def rmat_edges(scale: int, edge_factor: int = 16, seed: int = 20, a: float = 0.57, b: float = 0.19,
               c: float = 0.19, permute: bool = True) -> np.ndarray:
    """R-MAT edge list of 2**scale vertices and edge_factor * 2**scale edges, as an (m, 2) uint32 array.

    Each edge picks one quadrant per bit level with probabilities a, b, c, 1 - a - b - c; vertex labels are
    then permuted with the same seed so that ids carry no locality. Self-loops and repeats are kept, as the
    generator makes them. Results are cached on disk by their parameters (see rmat_edges_file).
    """
    path = rmat_edges_file(scale, edge_factor, seed, a, b, c, permute)
    edges = np.load(path)
    if edges.nbytes >= 1 << 30:
        drop_from_page_cache(path)
    return edges


def drop_from_page_cache(path) -> None:
    """Hands a file's cached pages back once it is read. A memory cgroup is charged for them, and the
    library's memory check counts recently read file pages as taken, so a large input read just before
    would shrink the room of the build that follows (at R-MAT scale 24, a 2 GiB file)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def rmat_edges_file(scale: int, edge_factor: int = 16, seed: int = 20, a: float = 0.57, b: float = 0.19,
                    c: float = 0.19, permute: bool = True) -> Path:
    """The .npy file of rmat_edges, generated chunk by chunk into the file when missing, so that even the
    largest scales need little more memory than one chunk and the permutation."""
    key = f"rmat-s{scale}-e{edge_factor}-seed{seed}-a{a}-b{b}-c{c}-p{int(permute)}.npy"
    path = CACHE / key
    if path.exists():
        return path
    CACHE.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(f".partial-{os.getpid()}.npy")
    rng = np.random.default_rng(seed)
    m = edge_factor << scale
    edges = np.lib.format.open_memmap(partial, mode="w+", dtype=np.uint32, shape=(m, 2))
    ab, abc = a + b, a + b + c
    chunk = 1 << 22
    for start in range(0, m, chunk):
        stop = min(m, start + chunk)
        s = np.zeros(stop - start, dtype=np.uint32)
        d = np.zeros(stop - start, dtype=np.uint32)
        for level in range(scale):
            r = rng.random(stop - start)
            bit = np.uint32(1 << level)
            s |= np.where(r >= ab, bit, np.uint32(0))
            d |= np.where(((r >= a) & (r < ab)) | (r >= abc), bit, np.uint32(0))
        edges[start:stop, 0] = s
        edges[start:stop, 1] = d
    if permute:
        labels = rng.permutation(1 << scale).astype(np.uint32)
        for start in range(0, m, chunk):
            edges[start:start + chunk] = labels[edges[start:start + chunk]]
    edges.flush()
    del edges
    os.replace(partial, path)
    return path


def many_components_edges(components: int, min_size: int = 10, max_size: int = 1000, extra_per_vertex: float = 1.0,
                          seed: int = 21) -> tuple[np.ndarray, np.ndarray]:
    """A graph of many small connected components: sizes uniform in [min_size, max_size], each a random
    recursive tree plus about extra_per_vertex * size random edges inside the component (self-loops and
    repeats dropped). Vertex labels are permuted. Returns (component_of, edges): the component index of
    every vertex, and an (m, 2) uint32 array. Cached on disk.
    """
    key = f"components-c{components}-{min_size}-{max_size}-x{extra_per_vertex}-seed{seed}.npz"
    path = CACHE / key
    if path.exists():
        data = np.load(path)
        return data["component_of"], data["edges"]
    rng = np.random.default_rng(seed)
    sizes = rng.integers(min_size, max_size + 1, size=components)
    n = int(sizes.sum())
    starts = np.repeat(np.cumsum(sizes) - sizes, sizes)
    local = np.arange(n) - starts
    child = np.flatnonzero(local > 0)
    parent = starts[child] + (rng.random(len(child)) * local[child]).astype(np.int64)
    extra = int(n * extra_per_vertex)
    u = rng.integers(0, n, size=extra)
    v = starts[u] + (rng.random(extra) * np.repeat(sizes, sizes)[u]).astype(np.int64)
    src = np.concatenate([child, u])
    dst = np.concatenate([parent, v])
    lo, hi = np.minimum(src, dst), np.maximum(src, dst)
    keys = np.unique((lo[lo != hi].astype(np.uint64) << np.uint64(32)) | hi[lo != hi].astype(np.uint64))
    labels = rng.permutation(n).astype(np.uint32)
    edges = np.stack([labels[(keys >> np.uint64(32)).astype(np.int64)],
                      labels[(keys & np.uint64(0xFFFFFFFF)).astype(np.int64)]], axis=1)
    edges = np.ascontiguousarray(edges[rng.permutation(len(edges))])
    component_of = np.empty(n, dtype=np.int32)
    component_of[labels] = np.repeat(np.arange(components, dtype=np.int32), sizes)
    CACHE.mkdir(parents=True, exist_ok=True)
    np.savez(path, component_of=component_of, edges=edges)
    return component_of, edges


def edge_weights(count: int, low: int = 1, high: int = 100, seed: int = 21) -> np.ndarray:
    """`count` integer edge weights drawn uniformly from low .. high (inclusive) with a fixed seed, as uint64."""
    return np.random.default_rng(seed).integers(low, high + 1, size=count, dtype=np.uint64)


def random_update_batch(edges: np.ndarray, n: int, count: int, seed: int, present=None):
    """`count` updates, half removals of present edges and half insertions of absent ones.

    Returns (removals, insertions) as (k, 2) uint32 arrays. `present` tests whether an edge exists
    (default: membership in `edges`, undirected).
    """
    rng = np.random.default_rng(seed)
    removals = edges[rng.choice(len(edges), size=count // 2, replace=False)] if count >= 2 else edges[:0]
    inserts = []
    while len(inserts) < count - len(removals):
        u, v = (int(x) for x in rng.integers(0, n, size=2))
        if u != v and (present is None or not present(u, v)):
            inserts.append((u, v))
    return removals.astype(np.uint32), np.array(inserts, dtype=np.uint32).reshape(-1, 2)


def fill_batch(insertions: np.ndarray, removals: np.ndarray | None = None):
    """A kelvane UpdateBatch of the removals, then the insertions, from (k, 2) id arrays."""
    import kelvane
    batch = kelvane.UpdateBatch()
    if removals is not None:
        remove = batch.remove
        for u, v in removals.tolist():
            remove(u, v)
    add = batch.add
    for u, v in insertions.tolist():
        add(u, v)
    return batch


# ---------------------------------------------------------------- measuring

@dataclass
class Timing:
    median: float
    minimum: float
    maximum: float
    runs: list[float] = field(default_factory=list)


def measure(work, *, repeats: int = 3, warmup: int = 1, setup=None, clock=time.perf_counter) -> Timing:
    """Times work() (wall clock, or the given clock: time.thread_time leaves out the time a busy machine
    keeps the thread waiting) after warm-up runs; setup() runs untimed before every run and its result,
    if not None, is passed to work."""
    runs = []
    for i in range(warmup + repeats):
        arg = setup() if setup else None
        gc.collect()
        start = clock()
        work(arg) if setup else work()
        elapsed = clock() - start
        if i >= warmup:
            runs.append(elapsed)
    return Timing(statistics.median(runs), min(runs), max(runs), runs)


def resident_bytes() -> int:
    """Current resident set size of this process."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_resident_bytes() -> int:
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# ---------------------------------------------------------------- peers

def peer(name: str):
    """Imports a peer library single-threaded, or returns None when it is not installed."""
    try:
        if name == "igraph":
            import igraph
            return igraph
        if name == "graph-tool":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # drawing support is not needed
                import graph_tool.all as gt
            if hasattr(gt, "openmp_set_num_threads"):
                gt.openmp_set_num_threads(1)
            return gt
        if name == "networkx":
            import networkx
            return networkx
        if name == "scipy":
            import scipy.sparse
            import scipy.sparse.csgraph
            return scipy
        if name == "networkit":
            import networkit
            networkit.setNumberOfThreads(1)
            return networkit
    except ImportError:
        return None
    raise ValueError(f"unknown peer {name}")


def symmetric_csr(edges: np.ndarray, n: int):
    """scipy's CSR matrix of the undirected graph of an edge list."""
    import scipy.sparse
    a = scipy.sparse.csr_array((np.ones(len(edges), dtype=np.int8), (edges[:, 0], edges[:, 1])), shape=(n, n))
    return (a + a.T).tocsr()


def networkit_graph(edges: np.ndarray, n: int, *, directed: bool = False, weights: np.ndarray | None = None):
    """NetworKit's graph of an edge list, self-loops and repeats dropped as in the other peers' simple
    graphs (a repeated edge keeps its first weight), weights as floats; None when NetworKit is missing."""
    nk = peer("networkit")
    if nk is None:
        return None
    u, v = edges[:, 0].astype(np.uint64), edges[:, 1].astype(np.uint64)
    if not directed:
        u, v = np.minimum(u, v), np.maximum(u, v)
    keep = np.flatnonzero(u != v)
    _, first = np.unique((u[keep] << np.uint64(32)) | v[keep], return_index=True)
    pick = keep[np.sort(first)]
    data = np.ones(len(pick)) if weights is None else weights[pick].astype(np.float64)
    return nk.GraphFromCoo((data, (u[pick].astype(np.int64), v[pick].astype(np.int64))), n=n,
                           directed=directed, weighted=weights is not None)


def peer_bulk_builds(edges: np.ndarray, n: int) -> dict:
    """Each installed peer's fastest bulk build of the undirected graph of an edge list, by name;
    networkx only up to 2M edges."""
    calls = {}
    ig = peer("igraph")
    if ig:
        calls["igraph Graph(n, edges)"] = lambda: ig.Graph(n=n, edges=edges, directed=False)
    gt = peer("graph-tool")
    if gt:
        def build_gt():
            g = gt.Graph(directed=False)
            g.add_vertex(n)
            g.add_edge_list(edges)
            return g
        calls["graph-tool add_edge_list"] = build_gt
    if peer("scipy"):
        calls["scipy csr (symmetric)"] = lambda: symmetric_csr(edges, n)
    nk = peer("networkit")
    if nk:
        def build_nk():
            g = nk.GraphFromCoo((edges[:, 0], edges[:, 1]), n=n, directed=False)
            g.removeSelfLoops()
            g.removeMultiEdges()
            return g
        calls["networkit GraphFromCoo"] = build_nk
    nx = peer("networkx")
    if nx and len(edges) <= 1 << 21:
        def build_nx():
            g = nx.Graph()
            g.add_nodes_from(range(n))
            g.add_edges_from(edges.tolist())
            return g
        calls["networkx add_edges_from"] = build_nx
    return calls


# ---------------------------------------------------------------- reporting

class Report:
    """Rows of (benchmark, case, implementation, metric, value, unit), printed as a table and kept for JSON."""

    def __init__(self) -> None:
        self.rows: list[dict] = []

    def add(self, benchmark: str, case: str, implementation: str, seconds: Timing | float | None = None,
            *, value: float | None = None, unit: str = "s", note: str = "") -> None:
        row = {"benchmark": benchmark, "case": case, "implementation": implementation, "unit": unit,
               "note": note}
        if isinstance(seconds, Timing):
            row.update(value=seconds.median, min=seconds.minimum, max=seconds.maximum)
        elif seconds is not None:
            row.update(value=float(seconds))
        else:
            row.update(value=value)
        self.rows.append(row)
        print(f"  {benchmark:<14} {case:<34} {implementation:<22} {format_value(row)}", flush=True)

    def table(self) -> str:
        lines = [f"| benchmark | case | implementation | value | note |", "|---|---|---|---|---|"]
        for row in self.rows:
            lines.append(f"| {row['benchmark']} | {row['case']} | {row['implementation']} | "
                         f"{format_value(row)} | {row['note']} |")
        return "\n".join(lines)

    def write_json(self, path: str | Path) -> None:
        meta = {"python": sys.version, "cpus": os.cpu_count(), "time": time.strftime("%Y-%m-%d %H:%M:%S")}
        Path(path).write_text(json.dumps({"meta": meta, "rows": self.rows}, indent=1))


def format_value(row: dict) -> str:
    value = row.get("value")
    if value is None:
        return "n/a"
    unit = row["unit"]
    if unit == "s":
        text = f"{value * 1e3:.3f} ms" if value < 1 else f"{value:.3f} s"
        if "min" in row:
            text += f" [{row['min'] * 1e3:.3f}..{row['max'] * 1e3:.3f} ms]" if value < 1 else \
                f" [{row['min']:.2f}..{row['max']:.2f} s]"
        return text
    if unit == "upd/s":
        return f"{value / 1e6:.2f} M upd/s" if value >= 1e5 else f"{value / 1e3:.2f} k upd/s"
    return f"{value:.4g} {unit}"
