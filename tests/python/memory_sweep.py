"""Calls sized across a memory cgroup's limit, each in a fresh child process inside the cgroup: every
child must either finish or raise MemoryError with its objects as they were, and none may be killed.

Each case names the unit its size counts (edges, records, ids) and what one unit costs (the guide's
bytes per edge for a build, else measured before the check covered the case), so that a factor of
1.0 is about the size the limit holds and the sweep crosses the window where children were killed. `run_sweep` gives
one outcome per (case, limit, factor): "done", "MemoryError", or "killed" / "failed" with the detail.

    python memory_sweep.py [--wide] [--limits 256,1024] [--cases a,b]   prints the table (as root)
"""

from __future__ import annotations

import argparse
import textwrap

MIB = 1 << 20

# Factors of what fits: a few around the window by default, the wide sweep from 0.3 to 1.2.
DEFAULT_FACTORS = (0.6, 0.8, 0.95, 1.1)
WIDE_FACTORS = tuple(round(0.3 + 0.05 * i, 2) for i in range(19))

PRELUDE = textwrap.dedent("""
    import sys
    import numpy as np
    import kelvane

    SIZE = int(sys.argv[1])
    kept = kelvane.Graph()
    kept.add_edge(1, 2)

    def finish(outcome):
        kept.add_edge(2, 3)
        assert kept.neighbors(2) == [1, 3]
        print(outcome)

    def random_edges(count, vertices=1 << 20, seed=7):
        return np.random.default_rng(seed).integers(0, vertices, size=(count, 2), dtype=np.uint32)

    def state(graph):
        last = max(graph.vertex_count - 1, 0)
        return graph.version, graph.vertex_count, graph.neighbors(0), graph.neighbors(last)
""")

# name: (unit, bytes one unit costs, child code). The child code reads SIZE and ends in finish(...).
CASES: dict[str, tuple[str, float, str]] = {}


def case(name: str, unit: str, unit_bytes: float, code: str) -> None:
    CASES[name] = (unit, unit_bytes, textwrap.dedent(code))


# The guide's peak for a build from a uint32 array: 31.5 bytes per edge, the input included.
case("from_numpy_edges", "edges", 31.5, """
    edges = random_edges(SIZE)
    try:
        graph = kelvane.from_numpy_edges(edges)
    except MemoryError:
        finish("MemoryError")
    else:
        assert graph.vertex_count <= 1 << 20
        finish("done")
""")

# The team's build (kelvane_ext importers with threads): the rows are partitioned by blocks of rows
# before they are scattered, 8 bytes a pair beside the rows, which the sequential build does without.
# 16 edges per vertex, as in R-MAT graphs, so that the rows' build outweighs the per-vertex storage;
# the unit puts 1.0 at the window measured at 1 GiB.
for _directed, _cost in ((False, 40), (True, 28.5)):
    case(f"kelvane_ext.from_numpy_edges threads=4{' directed' if _directed else ''}", "edges", _cost, f"""
        import kelvane_ext
        edges = random_edges(SIZE, vertices=max(SIZE // 16, 16))
        try:
            graph = kelvane_ext.from_numpy_edges(edges, directed={_directed}, threads=4)
        except MemoryError:
            finish("MemoryError")
        else:
            assert graph.vertex_count <= max(SIZE // 16, 16)
            finish("done")
    """)

# One id at 2**31 takes the records through a batch (24 bytes each) and the record path.
case("from_numpy_edges far id", "edges", 200, """
    edges = random_edges(SIZE)
    edges[-1] = (0, 2**31)
    try:
        graph = kelvane.from_numpy_edges(edges)
    except MemoryError:
        finish("MemoryError")
    else:
        assert graph.vertex_count == 2**31 + 1 and 2**31 in graph.neighbors(0)
        finish("done")
""")

# int32 indices are copied to int64 before the build: 5 bytes of input, 8 of copy, half the entries built.
case("from_scipy_csr int32", "entries", 64, """
    import scipy.sparse
    n = 1 << 20
    rng = np.random.default_rng(7)
    indptr = np.linspace(0, SIZE, n + 1).astype(np.int64).astype(np.int32 if SIZE < 2**31 else np.int64)
    indices = rng.integers(0, n, size=SIZE, dtype=np.int32)
    csr = scipy.sparse.csr_matrix((np.ones(SIZE, dtype=np.int8), indices, indptr), shape=(n, n))
    try:
        graph = kelvane.from_scipy_csr(csr)
    except MemoryError:
        finish("MemoryError")
    else:
        assert graph.vertex_count == n
        finish("done")
""")

# A matrix of 16 entries per row built by a team of 4 (an undirected graph takes half of them).
case("kelvane_ext.from_scipy_csr int32 threads=4", "entries", 40, """
    import kelvane_ext
    import scipy.sparse
    n = max(SIZE // 16, 16)
    rng = np.random.default_rng(7)
    indptr = np.linspace(0, SIZE, n + 1).astype(np.int64).astype(np.int32 if SIZE < 2**31 else np.int64)
    indices = rng.integers(0, n, size=SIZE, dtype=np.int32)
    csr = scipy.sparse.csr_matrix((np.ones(SIZE, dtype=np.int8), indices, indptr), shape=(n, n))
    try:
        graph = kelvane_ext.from_scipy_csr(csr, threads=4)
    except MemoryError:
        finish("MemoryError")
    else:
        assert graph.vertex_count == n
        finish("done")
""")

# A batch of 24-byte records, then the graph built from it beside the batch (the bulk build into an
# empty graph, net changes into one that holds an edge).
for _into, _setup, _cost in (("empty graph", "", 56), ("graph with edges", "graph.add_edge(0, 1)\n", 96)):
    case(f"Graph.apply into {_into}", "records", _cost, f"""
        graph = kelvane.Graph()
        {_setup}
        batch = kelvane.UpdateBatch()
        edges = random_edges(SIZE)
        before = state(graph)
        try:
            for start in range(0, SIZE, 65536):  # a list of SIZE pairs would cost more than the batch
                for u, v in edges[start:start + 65536].tolist():
                    batch.add(u, v)
            del edges
            graph.apply(batch)
        except MemoryError:
            # Refused whole, or (the record-by-record path) the records before the failing one kept:
            # either way the version does not count the batch and the graph reads as before or more.
            assert graph.version == before[0] and graph.vertex_count >= before[1]
            assert graph.neighbors(0)[:len(before[2])] == before[2] or graph.vertex_count > before[1]
            finish("MemoryError")
        else:
            assert graph.version == before[0] + 1
            finish("done")
    """)

# Appending until the batch cannot grow: MemoryError in add, the process goes on. The size counts
# the rounds of appends tried, so every factor runs the same fill.
for _batch, _add in (("UpdateBatch", "batch.add(i, i + 1)"), ("WeightedUpdateBatch", "batch.add(i, i + 1, 3)")):
    case(f"{_batch}.add to the limit", "fills", 1e30, f"""
        batch = kelvane.{_batch}()
        appended = 0
        try:
            for i in range(10**10):
                {_add}
                appended += 1
        except MemoryError:
            assert appended > 1000
            finish("MemoryError")
        else:
            finish("done")
    """)

# Batches of 100,000 weighted records until the graph cannot take one: the graph keeps every batch
# before the refused one, and a refused batch either leaves the graph as it was or keeps a prefix.
case("WeightedGraph filled by batches", "fills", 1e30, """
    graph = kelvane.WeightedGraph()
    rng = np.random.default_rng(7)
    applied = 0
    try:
        for round_ in range(10**6):
            pairs = rng.integers(0, 1 << 24, size=(100_000, 2), dtype=np.uint32).tolist()
            batch = kelvane.WeightedUpdateBatch()
            for u, v in pairs:
                batch.add(u, v, 5)
            version = graph.version
            graph.apply(batch)
            applied += 1
    except MemoryError:
        assert graph.version == version == applied, (graph.version, version, applied)
        assert graph.weight(*pairs[0][:2]) in (None, 5)
        finish("MemoryError")
    else:
        finish("done")
""")

# A batch that grows the graph's range to SIZE ids under an analysis that writes its values for every
# vertex: the unit is what the analysis writes per vertex (BFS its distances, PageRank a full solve).
GROWN = {
    "IncrementalBFS": ("lambda g: kelvane.IncrementalBFS(g, 0)", "a.distances[:8]", 4.5),
    "IncrementalComponents": ("kelvane.IncrementalComponents", "[a.component(v) for v in range(8)]", 9.0),
    "IncrementalKCore": ("kelvane.IncrementalKCore", "a.core[:8]", 76.4),
    "IncrementalPageRank": ("kelvane.IncrementalPageRank", "a.values[:8]", 80),
}
for _name, (_make, _read, _per_vertex) in GROWN.items():
    case(f"{_name}.apply growing the range", "ids", _per_vertex, f"""
        graph = kelvane.Graph(8)
        for u, v in [(0, 1), (1, 2), (2, 0), (3, 4)]:
            graph.add_edge(u, v)
        a = ({_make})(graph)
        before, values = state(graph), {_read}
        batch = kelvane.UpdateBatch()
        batch.add(2, 3)
        batch.add(4, SIZE - 1)
        try:
            a.apply(batch)
        except MemoryError:
            assert state(graph) == before and {_read} == values
            finish("MemoryError")
        else:
            assert graph.vertex_count == SIZE
            finish("done")
    """)

# An analysis built over a graph as large as builds: the graph from a uint32 array (input freed),
# then the analysis; MemoryError from either leaves what exists as it was.
# The graphs have 8 edges per vertex, so that the analysis's per-vertex cost grows with the size:
# the unit is the build's 31.5 bytes per edge and an eighth of the analysis's own bytes per vertex.
CONSTRUCTED = {
    "IncrementalTriangleCount": ("kelvane.IncrementalTriangleCount", "a.value()", 31.5 + 4 + 8.2 / 8),
    "IncrementalBFS": ("lambda g: kelvane.IncrementalBFS(g, 0)", "a.distances[:8]", 31.5 + 6.3 / 8),
    "IncrementalComponents": ("kelvane.IncrementalComponents", "a.component(0)", 31.5 + 9.0 / 8),
    "IncrementalKCore": ("kelvane.IncrementalKCore", "a.core[:8]", 31.5 + 76.4 / 8),
    "IncrementalPageRank": ("kelvane.IncrementalPageRank", "a.values[:8]", 31.5 + 72 / 8),
}
for _name, (_make, _read, _cost) in CONSTRUCTED.items():
    case(f"{_name} built over a graph", "edges", _cost, f"""
        edges = random_edges(SIZE, vertices=max(SIZE // 8, 16))
        try:
            graph = kelvane.from_numpy_edges(edges)
        except MemoryError:
            finish("MemoryError")
            sys.exit(0)
        del edges
        graph.compact()
        before = state(graph)
        try:
            a = ({_make})(graph)
        except MemoryError:
            assert state(graph) == before
            finish("MemoryError")
        else:
            {_read}
            finish("done")
    """)


def size_of(name: str, limit_bytes: int, factor: float) -> int:
    unit_bytes = CASES[name][1]
    return max(1, int(factor * limit_bytes / unit_bytes)) if unit_bytes < 1e29 else 1


def run_case(run, name: str, size: int, timeout: float = 600) -> str:
    """The outcome of one child: "done", "MemoryError", "killed (signal N)" or "failed: ..."."""
    code = PRELUDE + CASES[name][2]
    result = run(code, size, timeout=timeout)
    if result.returncode < 0:
        return f"killed (signal {-result.returncode})"
    lines = result.stdout.split()
    if result.returncode == 0 and lines and lines[-1] in ("done", "MemoryError"):
        return lines[-1]
    return f"failed: {result.stderr.strip().splitlines()[-1:] or result.returncode}"


def run_sweep(limits_mib, factors, names=None, progress=None):
    """Yields (case, limit MiB, factor, size, outcome) over every case and limit."""
    from memory_cgroup import memory_cgroup
    names = names or list(CASES)
    for limit in limits_mib:
        with memory_cgroup(limit * MIB) as run:
            for name in names:
                sizes = sorted({size_of(name, limit * MIB, f) for f in factors})
                for size in sizes:
                    outcome = run_case(run, name, size)
                    row = (name, limit, size / (limit * MIB / CASES[name][1]), size, outcome)
                    if progress:
                        progress(row)
                    yield row


def table(rows) -> str:
    """One markdown row per case and limit: the sizes tried and the outcome of each."""
    grouped: dict[tuple[str, int], list[tuple[int, str]]] = {}
    for name, limit, _, size, outcome in rows:
        grouped.setdefault((name, limit), []).append((size, outcome))
    short = {"done": "ok", "MemoryError": "ME"}
    lines = ["| case | limit | unit | sizes tried: outcome (ok = done, ME = MemoryError) |", "|---|---|---|---|"]
    for (name, limit), tried in grouped.items():
        unit = CASES[name][0]
        text = ", ".join(f"{size:,}: {short.get(outcome, outcome)}" if len(tried) > 1 or CASES[name][1] < 1e29
                         else short.get(outcome, outcome) for size, outcome in tried)
        lines.append(f"| {name} | {limit} MiB | {unit} | {text} |")
    return "\n".join(lines)


def main() -> None:
    import sys
    parser = argparse.ArgumentParser()
    parser.add_argument("--wide", action="store_true")
    parser.add_argument("--limits", default="256,1024")
    parser.add_argument("--cases", default="")
    args = parser.parse_args()
    names = [n for n in CASES if not args.cases or any(part in n for part in args.cases.split(","))]
    rows = list(run_sweep([int(x) for x in args.limits.split(",")], WIDE_FACTORS if args.wide else DEFAULT_FACTORS,
                          names, progress=lambda row: print(row, file=sys.stderr, flush=True)))
    print(table(rows))


if __name__ == "__main__":
    main()
