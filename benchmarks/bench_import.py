"""Bulk import: the R-MAT edge list through each importer against the peers' fastest bulk builds, and the
memory an import takes, where uint32 input is read in place (no NumPy copy at all)."""

from __future__ import annotations

import gc
import tracemalloc

import numpy as np

import harness
import kelvane

MIB = 1 << 20


def importers(edges: np.ndarray, n: int) -> dict:
    """Each importer as a call on input prepared beforehand, so only the import is timed."""
    calls = {
        "from_numpy_edges uint32": (kelvane.from_numpy_edges, (edges,)),
        "from_numpy_edges int64": (kelvane.from_numpy_edges, (edges.astype(np.int64),)),
    }
    sp = harness.peer("scipy")
    if sp:
        calls["from_scipy_csr symmetric"] = (kelvane.from_scipy_csr, (harness.symmetric_csr(edges, n),))
    try:
        import pyarrow as pa
    except ImportError:
        pa = None
    if pa:
        src, dst = pa.array(edges[:, 0]), pa.array(edges[:, 1])
        calls["from_arrow_columns uint32"] = (kelvane.from_arrow_columns, (src, dst))
        calls["from_arrow_table uint32"] = (kelvane.from_arrow_table, (pa.table({"src": src, "dst": dst}),))
    return calls


def same_rows(a, b) -> bool:
    """Spot check; a CSR import counts every row of its shape, the others 1 + the largest id."""
    rng = np.random.default_rng(7)
    probes = rng.integers(0, max(a.vertex_count, b.vertex_count), size=1000).tolist()
    return all(a.neighbors(v) == b.neighbors(v) for v in probes)


def run(report: harness.Report, options) -> None:
    n = 1 << options.scale
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    bench_times(report, options, edges, n)
    gc.collect()
    bench_memory(report, edges, n)
    if options.scale > 17:
        # A smaller edge list on which networkx also finishes.
        gc.collect()
        bench_times(report, options, harness.rmat_edges(17, options.edge_factor), 1 << 17)


def bench_times(report, options, edges, n) -> None:
    case = f"import {len(edges) / 1e6:.1f}M edges"
    calls = importers(edges, n)
    reference = kelvane.from_numpy_edges(edges)
    for name, (function, args) in calls.items():
        if not same_rows(function(*args), reference):
            raise AssertionError(f"{name} built another graph")
    del reference
    gc.collect()
    for name, (function, args) in calls.items():
        report.add("import", case, f"kelvane {name}", harness.measure(lambda: function(*args), repeats=options.repeats))
    del calls
    gc.collect()
    for name, build in harness.peer_bulk_builds(edges, n).items():
        slow = name.startswith("networkx")
        timing = harness.measure(build, repeats=1 if slow else options.repeats, warmup=0 if slow else 1)
        report.add("import", case, name, timing)


def peak_during(function, *args):
    """(NumPy bytes allocated at the peak, resident bytes above the start at the peak) of one call."""
    gc.collect()
    start = harness.resident_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the resident high-water mark
    tracemalloc.start()
    graph = function(*args)
    numpy_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    with open("/proc/self/status") as f:
        high_water = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
    del graph
    return numpy_peak, high_water - start


def bench_memory(report, edges, n) -> None:
    case = f"memory, {len(edges) / 1e6:.1f}M edges ({edges.nbytes / MIB:.0f} MiB uint32 input)"
    for name, (function, args) in importers(edges, n).items():
        numpy_peak, resident_peak = peak_during(function, *args)
        report.add("import", case, f"kelvane {name}", value=numpy_peak / MIB, unit="MiB",
                   note="NumPy copies of the input")
        report.add("import", case, f"kelvane {name}", value=resident_peak / MIB, unit="MiB",
                   note="peak resident above start")
