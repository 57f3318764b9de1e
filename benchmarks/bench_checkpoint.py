"""Checkpoints: saving the R-MAT graph with BFS, components, k-core and PageRank against writing the same
bytes with a plain write and fsync; loading it against building the graph and constructing the analyses;
the file's size against the memory the graph and analyses take. The file lives in the benchmark cache
folder (a real disk, not tmpfs); loads read it from the page cache, as a restart on the same machine does,
and once more with its pages dropped from the cache first, as a restart elsewhere would. The originals are
freed before the loads (a restart holds only the loaded copy) and the copy is checked against their arrays."""

from __future__ import annotations

import ctypes
import gc
import os
import time

import numpy as np

import harness
import kelvane
import kelvane_ext


def build(n, edges):
    graph = kelvane.from_numpy_edges(edges)
    analyses = [kelvane.IncrementalBFS(graph, 0), kelvane.IncrementalComponents(graph),
                kelvane.IncrementalKCore(graph), kelvane.IncrementalPageRank(graph)]
    return graph, analyses


def plain_write(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)


def release_freed_memory():
    """Hands malloc's free memory back to the kernel: a memory cgroup is charged for it, and the library's
    memory check, which reads the cgroup, would otherwise see the previous load's copy as still taken."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)


def digest(graph, analyses):
    """What the loaded copy is checked against, as arrays: the originals are freed before the loads, so
    that a scale whose graph and analyses fill most of the memory still fits the loaded copy."""
    bfs, _, kcore, pagerank = analyses
    return (graph.version, kelvane_ext.distances(bfs), kelvane_ext.core_numbers(kcore),
            kelvane_ext.pagerank_values(pagerank))


def same(a, b) -> bool:
    return a[0] == b[0] and all(np.array_equal(x, y) for x, y in zip(a[1:], b[1:]))


def drop_from_page_cache(path):
    """Hands the file's cached pages back (they are clean after the fsync), so the next read goes to disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def drop_if_present(path):
    if path.exists():
        drop_from_page_cache(path)


def run(report: harness.Report, options) -> None:
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    n = 1 << options.scale
    case = f"R-MAT {options.scale}, 4 analyses"
    folder = harness.CACHE / "checkpoint-bench"
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / "rmat.kvc"
    plain = folder / "plain.bin"

    gc.collect()
    before = harness.resident_bytes()
    start = time.perf_counter()
    graph, analyses = build(n, edges)
    built = time.perf_counter() - start
    resident = harness.resident_bytes() - before
    del edges
    gc.collect()
    report.add("checkpoint", case, "build + construct", built)

    # Each timed write starts with no cached copy of an earlier one: the save's rename keeps the old
    # file's pages until it replaces it, and in a memory cgroup near its limit those pages are charged
    # to it, so without this the save would write under reclaim that the plain write never meets.
    saved = harness.measure(lambda _: kelvane_ext.save(target, graph, analyses), repeats=options.repeats,
                            setup=lambda: drop_if_present(target))
    report.add("checkpoint", case, "kelvane_ext.save", saved)
    data = target.read_bytes()
    drop_from_page_cache(target)
    written = harness.measure(lambda _: plain_write(plain, data), repeats=options.repeats,
                              setup=lambda: drop_if_present(plain))
    report.add("checkpoint", case, "write + fsync, same bytes", written)
    report.add("checkpoint", case, "save / plain write", value=saved.median / written.median, unit="x",
               note="target at most 1.5")
    del data
    plain.unlink()
    saved_digest = digest(graph, analyses)
    del graph, analyses
    release_freed_memory()

    loaded = harness.measure(lambda _: kelvane_ext.load(target), repeats=options.repeats,
                             setup=release_freed_memory)
    report.add("checkpoint", case, "kelvane_ext.load", loaded)
    report.add("checkpoint", case, "load / build + construct", value=loaded.median / built, unit="x",
               note="target at most 0.2")
    cold = harness.measure(lambda _: kelvane_ext.load(target), repeats=options.repeats,
                           setup=lambda: (release_freed_memory(), drop_from_page_cache(target))[1])
    report.add("checkpoint", case, "kelvane_ext.load, file not cached", cold,
               note="pages dropped with posix_fadvise before each run")
    # The loaded objects are the saved ones: the same values and the same record of the last operation.
    release_freed_memory()
    graph2, analyses2 = kelvane_ext.load(target)
    assert same(digest(graph2, analyses2), saved_digest)
    del graph2, analyses2, saved_digest

    size = target.stat().st_size
    report.add("checkpoint", case, "file size", value=size / 2**20, unit="MiB")
    report.add("checkpoint", case, "resident (graph + analyses)", value=resident / 2**20, unit="MiB")
    report.add("checkpoint", case, "file / resident", value=size / resident, unit="x")
    target.unlink()
