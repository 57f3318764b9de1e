"""Checkpoints: saving the R-MAT graph with BFS, components, k-core and PageRank against writing the same
bytes with a plain write and fsync; loading it against building the graph and constructing the analyses;
the file's size against the memory the graph and analyses take. The file lives in the benchmark cache
folder (a real disk, not tmpfs); loads read it from the page cache, as a restart on the same machine does,
and once more with its pages dropped from the cache first, as a restart elsewhere would."""

from __future__ import annotations

import gc
import os
import time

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


def drop_from_page_cache(path):
    """Hands the file's cached pages back (they are clean after the fsync), so the next read goes to disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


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
    report.add("checkpoint", case, "build + construct", built)

    saved = harness.measure(lambda: kelvane_ext.save(target, graph, analyses), repeats=options.repeats)
    report.add("checkpoint", case, "kelvane_ext.save", saved)
    data = target.read_bytes()
    written = harness.measure(lambda: plain_write(plain, data), repeats=options.repeats)
    report.add("checkpoint", case, "write + fsync, same bytes", written)
    report.add("checkpoint", case, "save / plain write", value=saved.median / written.median, unit="x",
               note="target at most 1.5")
    del data
    plain.unlink()

    loaded = harness.measure(lambda: kelvane_ext.load(target), repeats=options.repeats)
    report.add("checkpoint", case, "kelvane_ext.load", loaded)
    report.add("checkpoint", case, "load / build + construct", value=loaded.median / built, unit="x",
               note="target at most 0.2")
    cold = harness.measure(lambda _: kelvane_ext.load(target), repeats=options.repeats,
                           setup=lambda: drop_from_page_cache(target))
    report.add("checkpoint", case, "kelvane_ext.load, file not cached", cold,
               note="pages dropped with posix_fadvise before each run")
    # The loaded objects are the saved ones: the same values and the same record of the last operation.
    graph2, analyses2 = kelvane_ext.load(target)
    assert graph2.version == graph.version and analyses2[3].values == analyses[3].values
    assert analyses2[2].core == analyses[2].core and analyses2[0].distances == analyses[0].distances
    del graph2, analyses2

    size = target.stat().st_size
    report.add("checkpoint", case, "file size", value=size / 2**20, unit="MiB")
    report.add("checkpoint", case, "resident (graph + analyses)", value=resident / 2**20, unit="MiB")
    report.add("checkpoint", case, "file / resident", value=size / resident, unit="x")
    target.unlink()
