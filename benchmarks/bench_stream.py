"""The transaction stream: PageRank kept current every window over accounts whose transfers expire.

A seeded stream of directed transfers between 500,000 accounts (KELVANE_BENCH_STREAM_ACCOUNTS), a few
accounts far busier than the rest, arrives in windows of 100,000 transfers; a transfer expires
LIFETIME windows after it arrived, so each window's batch adds the new pairs and removes the pairs
whose last live transfer expired. Accounts keep losing their last out-edge, so nearly every window's
apply takes the defined fallback to a full solve. The stream is generated before timing; the job is
one fresh graph and IncrementalPageRank, the windows that fill it untimed, then WINDOWS timed windows
of building the batch and applying it. The graph's own apply of the same batches, timed on a graph
without the analysis, is what the fallback's share of an apply is told from. Run at each thread count of KELVANE_BENCH_STREAM_THREADS
(default 1,8) given to the analysis by kelvane_ext.set_threads, which the fallbacks use; the same stream
gives the same values at every count. Also timed: a fallback's full solve alone (recompute(200, 1e-12),
as a fallback solves) after each of SOLVES more windows applied to the graph alone.
"""

from __future__ import annotations

import gc
import os
import statistics
import time
from collections import Counter

import numpy as np

import harness
import kelvane
import kelvane_ext

PER_WINDOW = 100_000
LIFETIME = 5
WINDOWS = 12
SOLVES = 3


def accounts(options) -> int:
    default = 20_000 if getattr(options, "quick", False) else 500_000
    return int(os.environ.get("KELVANE_BENCH_STREAM_ACCOUNTS", default))


def thread_counts() -> list[int]:
    return [int(t) for t in os.environ.get("KELVANE_BENCH_STREAM_THREADS", "1,8").split(",") if t]


def skewed(rng: np.random.Generator, n: int, size: int) -> np.ndarray:
    # Low ids far busier than high ones (density proportional to x^-2/3 on [0, 1)).
    return np.minimum((n * rng.random(size) ** 3).astype(np.int64), n - 1)


def stream_windows(n: int, windows: int, seed: int = 7) -> list[tuple[np.ndarray, np.ndarray]]:
    """(insertions, removals) per window as (k, 2) arrays: a pair enters when its first live transfer
    arrives and leaves when its last one expires."""
    rng = np.random.default_rng(seed)
    live: Counter = Counter()
    arrived: list[list[int]] = []
    out = []
    for window in range(windows):
        u = skewed(rng, n, PER_WINDOW)
        v = rng.integers(0, n, PER_WINDOW)
        keys = (u * n + v)[u != v].tolist()
        arrived.append(keys)
        added = []
        for key in keys:
            live[key] += 1
            if live[key] == 1:
                added.append(key)
        removed = []
        if window >= LIFETIME:
            for key in arrived[window - LIFETIME]:
                live[key] -= 1
                if live[key] == 0:
                    del live[key]
                    removed.append(key)
            arrived[window - LIFETIME] = []
        # New transfers are counted before the expired ones go, so a pair never enters and leaves at once.
        def pairs(keys):
            array = np.array(keys, dtype=np.int64)
            return np.stack([array // n, array % n], axis=1) if len(keys) else np.empty((0, 2), np.int64)

        out.append((pairs(added), pairs(removed)))
    return out


def run_job(n: int, windows, threads: int) -> dict:
    graph = kelvane.Graph(n, True)
    pagerank = kelvane.IncrementalPageRank(graph)
    kelvane_ext.set_threads(pagerank, threads)
    for insertions, removals in windows[:LIFETIME]:
        pagerank.apply(harness.fill_batch(insertions, removals))
    applies, fallbacks = [], 0
    start = time.perf_counter()
    for insertions, removals in windows[LIFETIME:LIFETIME + WINDOWS]:
        batch = harness.fill_batch(insertions, removals)
        t0 = time.perf_counter()
        pagerank.apply(batch)
        applies.append(time.perf_counter() - t0)
        fallbacks += pagerank.last_repaired_vertices == n
    total = time.perf_counter() - start
    values = np.asarray(pagerank.values)
    # A fallback's solve alone: the next windows go to the graph behind the analysis's back, so each
    # solve starts, as a fallback does, from a graph the analysis has not seen.
    solves = []
    for insertions, removals in windows[LIFETIME + WINDOWS:]:
        graph.apply(harness.fill_batch(insertions, removals))
        t0 = time.perf_counter()
        pagerank.recompute(200, 1e-12)
        solves.append(time.perf_counter() - t0)
    solve = harness.Timing(statistics.median(solves), min(solves), max(solves), solves)
    return {"total": total, "applies": applies, "fallbacks": fallbacks, "values": values, "solve": solve,
            "iterations": pagerank.last_repair_iterations,
            "edges": sum(len(i) - len(r) for i, r in windows[:LIFETIME + WINDOWS])}


def graph_applies(n: int, windows) -> list[float]:
    """The graph's own apply of each timed window's batch, without the analysis."""
    graph = kelvane.Graph(n, True)
    for insertions, removals in windows[:LIFETIME]:
        graph.apply(harness.fill_batch(insertions, removals))
    applies = []
    for insertions, removals in windows[LIFETIME:LIFETIME + WINDOWS]:
        batch = harness.fill_batch(insertions, removals)
        t0 = time.perf_counter()
        graph.apply(batch)
        applies.append(time.perf_counter() - t0)
    return applies


def run(report: harness.Report, options) -> None:
    n = accounts(options)
    windows = stream_windows(n, LIFETIME + WINDOWS + SOLVES)
    case = f"transaction stream, {n:,} accounts, {PER_WINDOW:,} transfers per window, lifetime {LIFETIME}"
    results = {}
    for threads in thread_counts():
        gc.collect()
        results[threads] = run_job(n, windows, threads)
    one = results[min(results)]
    graph_alone = statistics.median(graph_applies(n, windows))
    report.add("stream", f"{case}: the graph's own apply per window", "kelvane Graph.apply", graph_alone)
    for threads, result in results.items():
        same = np.array_equal(result["values"].view(np.uint64), one["values"].view(np.uint64))
        applies = result["applies"]
        in_pagerank = sum(applies) / result["total"]
        report.add("stream", f"{case}: whole job, {WINDOWS} windows @ {threads}", "kelvane", result["total"],
                   note=f"{in_pagerank:.0%} in PageRank apply; {result['fallbacks']}/{WINDOWS} windows fell back; "
                        f"speed-up {one['total'] / result['total']:.2f}x; values {'equal' if same else 'DIFFER'} "
                        f"to the bit")
        report.add("stream", f"{case}: PageRank apply per window @ {threads}", "kelvane",
                   harness.Timing(statistics.median(applies), min(applies), max(applies), applies),
                   note=f"speed-up {statistics.median(one['applies']) / statistics.median(applies):.2f}x; "
                        f"beyond the graph's own apply {statistics.median(applies) - graph_alone:.4f} s "
                        f"(speed-up {(statistics.median(one['applies']) - graph_alone) / (statistics.median(applies) - graph_alone):.2f}x)")
        report.add("stream", f"{case}: one fallback's full solve @ {threads}", "kelvane", result["solve"],
                   note=f"{result['iterations']} iterations, {result['edges']:,} edges; speed-up "
                        f"{one['solve'].median / result['solve'].median:.2f}x")
