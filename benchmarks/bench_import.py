"""Bulk import: the R-MAT edge list through each importer against the peers' fastest bulk builds, and the
memory each build takes, measured in a fresh interpreter per build so that one build's freed memory cannot
hide the next one's peak.

Run alone, ``python bench_import.py --peak NAME --scale S --edge-factor E`` builds one graph and prints one
JSON line: the resident high-water mark above the prepared input, the finished graph's resident size,
the same after ``compact()`` (kelvane), the build's time and what NumPy copied of the input.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import time
import tracemalloc

import numpy as np

import harness
import kelvane

MIB = 1 << 20


def importer_inputs(edges: np.ndarray, n: int) -> dict:
    """Each importer with a factory of its prepared input, so that only the import is timed or measured."""
    factories = {
        "from_numpy_edges uint32": (kelvane.from_numpy_edges, lambda: (edges,)),
        "from_numpy_edges int64": (kelvane.from_numpy_edges, lambda: (edges.astype(np.int64),)),
    }
    if harness.peer("scipy"):
        factories["from_scipy_csr symmetric"] = (kelvane.from_scipy_csr, lambda: (harness.symmetric_csr(edges, n),))
    try:
        import pyarrow as pa
    except ImportError:
        pa = None
    if pa:
        def columns():
            return pa.array(edges[:, 0]), pa.array(edges[:, 1])
        factories["from_arrow_columns uint32"] = (kelvane.from_arrow_columns, columns)
        factories["from_arrow_table uint32"] = (
            kelvane.from_arrow_table, lambda: (pa.table(dict(zip(("src", "dst"), columns()))),))
    return factories


def importers(edges: np.ndarray, n: int) -> dict:
    """Each importer as a call on input prepared beforehand."""
    return {name: (function, inputs()) for name, (function, inputs) in importer_inputs(edges, n).items()}


def build_factories(edges: np.ndarray, n: int) -> dict:
    """Every build whose memory is measured, by name, each a factory that prepares the input and returns
    the build: the importers, one batch applied to a new graph, the peers' bulk builds."""
    factories = {}
    for name, (function, inputs) in importer_inputs(edges, n).items():
        factories[f"kelvane {name}"] = lambda f=function, i=inputs: (lambda a=i(): f(*a))
    def apply_to_new_graph():
        batch = harness.fill_batch(edges)
        def build():
            graph = kelvane.Graph(n)
            graph.apply(batch)
            return graph
        return build
    factories["kelvane Graph(n).apply(batch)"] = apply_to_new_graph
    for name, build in harness.peer_bulk_builds(edges, n).items():
        factories[name] = lambda b=build: b
    return factories


def same_rows(a, b) -> bool:
    """Spot check; a CSR import counts every row of its shape, the others 1 + the largest id."""
    rng = np.random.default_rng(7)
    probes = rng.integers(0, max(a.vertex_count, b.vertex_count), size=1000).tolist()
    return all(a.neighbors(v) == b.neighbors(v) for v in probes)


def run(report: harness.Report, options) -> None:
    n = 1 << options.scale
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    bench_times(report, options, edges, n)
    del edges
    gc.collect()
    bench_memory(report, options)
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
        timing = harness.measure(build, repeats=1 if slow else options.repeats,
                                 warmup=0 if slow or name.startswith("networkit") else 1)
        report.add("import", case, name, timing)


def bench_memory(report, options) -> None:
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    case = f"memory, {len(edges) / 1e6:.1f}M edges ({edges.nbytes / MIB:.0f} MiB uint32 input)"
    names = list(build_factories(edges, 1 << options.scale))
    del edges
    gc.collect()
    for name in names:
        if name.startswith("networkx"):
            continue
        peak = peak_in_fresh_process(name, options.scale, options.edge_factor)
        report.add("import", case, name, value=peak["peak"] / MIB, unit="MiB", note="peak resident above input")
        report.add("import", case, name, value=peak["graph"] / MIB, unit="MiB", note="finished graph resident")
        report.add("import", case, name, value=peak["peak"] / peak["graph"], unit="x", note="peak / finished graph")
        if "compacted" in peak:
            report.add("import", case, name, value=peak["compacted"] / MIB, unit="MiB", note="after compact()")
        if "numpy" in peak:
            report.add("import", case, name, value=peak["numpy"] / MIB, unit="MiB", note="NumPy copies of the input")


def peak_in_fresh_process(name: str, scale: int, edge_factor: int) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--peak", name, "--scale", str(scale),
               "--edge-factor", str(edge_factor)]
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def high_water_bytes() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))


def measure_peak(name: str, scale: int, edge_factor: int) -> dict:
    """One build in this (fresh) process: peak resident above the prepared input, and the graph's size.
    What NumPy copies of the input is traced in a second build, since tracing costs memory of its own."""
    edges = harness.rmat_edges(scale, edge_factor)
    build = build_factories(edges, 1 << scale)[name]()
    start = harness.resident_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the resident high-water mark
    began = time.perf_counter()
    graph = build()
    seconds = time.perf_counter() - began
    peak = high_water_bytes() - start
    result = {"peak": peak, "graph": harness.resident_bytes() - start, "seconds": seconds}
    if isinstance(graph, kelvane.Graph):
        graph.compact()
        result["compacted"] = harness.resident_bytes() - start
        del graph
        tracemalloc.start()
        build()
        result["numpy"] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return result


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="one build's peak memory, in this process")
    parser.add_argument("--peak", required=True)
    parser.add_argument("--scale", type=int, required=True)
    parser.add_argument("--edge-factor", type=int, default=16)
    arguments = parser.parse_args()
    print(json.dumps(measure_peak(arguments.peak, arguments.scale, arguments.edge_factor)))
