"""Analysis groups on the undirected R-MAT graph: resident memory of BFS, components, k-core, PageRank and
triangles kept on one graph through kelvane_ext.AnalysisGroup against the five on five graphs; a mixed
batch of 100 through the group against the members' own applies on graphs of their own and one graph
application; and what reading a change set costs against diffing whole result arrays.

Runs by hand, each measurement in a fresh process (memory is read as the anonymous resident set):

    taskset -c 3 scripts/dev run python benchmarks/bench_analysis_group.py --scale 20 --json build/group.json

--part repairs times only the members' own applies, so that two builds (with and without change sets)
can be compared batch for batch on the same stream.
"""

from __future__ import annotations

import argparse
import gc
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import kelvane  # noqa: E402

NAMES = ("bfs", "components", "kcore", "pagerank", "triangles")


def anon_rss_bytes() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no RssAnon in /proc/self/status")


def edges_of(scale: int) -> np.ndarray:
    # Mapped from the cache file, so the edge list is file-backed and stays out of the anonymous set.
    return np.load(harness.rmat_edges_file(scale), mmap_mode="r")


def build_graph(n: int, edges: np.ndarray) -> kelvane.Graph:
    graph = kelvane.from_numpy_edges(edges)
    grow = kelvane.UpdateBatch()
    grow.remove(n - 1, n - 1)  # covers every id up to n - 1
    graph.apply(grow)
    graph.compact()
    return graph


def make(name: str, graph: kelvane.Graph):
    if name == "bfs":
        return kelvane.IncrementalBFS(graph, 0)
    return {"components": kelvane.IncrementalComponents, "kcore": kelvane.IncrementalKCore,
            "pagerank": kelvane.IncrementalPageRank, "triangles": kelvane.IncrementalTriangleCount}[name](graph)


def part_memory(scale: int, layout: str) -> dict:
    n = 1 << scale
    edges = edges_of(scale)
    # One mixed batch after construction, so that the scratch and change-set marks a batch takes count too.
    batch = mixed_batches(n, edges, 1, 100, seed=29)[0]
    gc.collect()
    base = anon_rss_bytes()
    if layout == "group":
        import kelvane_ext
        graph = build_graph(n, edges)
        analyses = [make(name, graph) for name in NAMES]
        keep = kelvane_ext.AnalysisGroup(graph, analyses)
        keep.apply(batch)
    else:
        keep = [make(name, build_graph(n, edges)) for name in NAMES]
        for analysis in keep:
            analysis.apply(batch)
    gc.collect()
    used = anon_rss_bytes() - base
    del keep
    return {"layout": layout, "bytes": used}


def mixed_batches(n: int, edges: np.ndarray, rounds: int, size: int, seed: int) -> list:
    """Half removals of present edges, half insertions, all between vertices of degree 3 or more, so that
    no record leaves or makes a dangling PageRank vertex (which sends PageRank to a full solve)."""
    rng = np.random.default_rng(seed)
    sample = np.asarray(edges[rng.choice(len(edges), size=min(len(edges), 400 * rounds * size), replace=False)])
    degree = np.bincount(np.asarray(edges).ravel(), minlength=n)
    sample = sample[(sample[:, 0] != sample[:, 1]) & (degree[sample[:, 0]] >= 3) & (degree[sample[:, 1]] >= 3)]
    linked = np.flatnonzero(degree >= 3).astype(np.uint32)
    batches = []
    for r in range(rounds):
        removals = sample[r * (size // 2):(r + 1) * (size // 2)]
        insertions = rng.choice(linked, size=(size - len(removals), 2))
        batches.append(harness.fill_batch(insertions, removals))
    return batches


def part_time(scale: int, rounds: int) -> dict:
    """Each batch through a group of the five, through a group of the four without PageRank (whose full
    solves dominate and scatter the sum), through each analysis alone on its own graph, and into a graph
    without analyses; the order alternates from batch to batch."""
    import kelvane_ext
    n = 1 << scale
    edges = edges_of(scale)
    batches = mixed_batches(n, edges, rounds, 100, seed=26)
    shared = build_graph(n, edges)
    grouped = {name: make(name, shared) for name in NAMES}
    group = kelvane_ext.AnalysisGroup(shared, list(grouped.values()))
    light_graph = build_graph(n, edges)
    light = kelvane_ext.AnalysisGroup(light_graph, [make(name, light_graph) for name in NAMES if name != "pagerank"])
    alone = {name: make(name, build_graph(n, edges)) for name in NAMES}
    plain = build_graph(n, edges)
    times = {"group": [], "group_without_pagerank": [], "graph": [], **{name: [] for name in NAMES}}
    clock = time.thread_time

    def timed(key, work):
        gc.collect()
        start = clock()
        work()
        times[key].append(clock() - start)

    for index, batch in enumerate(batches):
        steps = [("group", lambda: group.apply(batch)), ("group_without_pagerank", lambda: light.apply(batch)),
                 ("graph", lambda: plain.apply(batch))]
        steps += [(name, lambda analysis=analysis: analysis.apply(batch)) for name, analysis in alone.items()]
        for key, work in (steps if index % 2 == 0 else steps[::-1]):
            timed(key, work)
    for name in NAMES[:4]:
        assert kelvane_ext.changed_vertices(grouped[name]).tolist() == kelvane_ext.changed_vertices(alone[name]).tolist()
    assert grouped["triangles"].value() == alone["triangles"].value()
    return {"times": times}


def part_repairs(scale: int, rounds: int, names: tuple[str, ...] = NAMES[:4]) -> dict:
    """Own applies of each analysis alone, batch by batch: run on two builds to compare them."""
    n = 1 << scale
    edges = edges_of(scale)
    batches = mixed_batches(n, edges, rounds, 100, seed=27)
    times = {}
    for name in names:
        analysis = make(name, build_graph(n, edges))
        runs = []
        for batch in batches:
            gc.collect()
            start = time.thread_time()
            analysis.apply(batch)
            runs.append(time.thread_time() - start)
        times[name] = runs
        del analysis
        gc.collect()
    return {"times": times}


def part_reads(scale: int, rounds: int) -> dict:
    """Reading the change set after a batch of 100 against diffing the whole results before and after."""
    import kelvane_ext
    n = 1 << scale
    edges = edges_of(scale)
    batches = mixed_batches(n, edges, rounds, 100, seed=28)
    graph = build_graph(n, edges)
    kcore = kelvane.IncrementalKCore(graph)
    bfs = kelvane.IncrementalBFS(graph, 0)
    group = kelvane_ext.AnalysisGroup(graph, [kcore, bfs])
    reads, diffs, sizes = [], [], []
    for batch in batches:
        before = (kelvane_ext.core_numbers(kcore), kelvane_ext.distances(bfs))
        group.apply(batch)
        start = time.perf_counter()
        changed = (kelvane_ext.changed_vertices(kcore), kelvane_ext.changed_vertices(bfs))
        reads.append(time.perf_counter() - start)
        start = time.perf_counter()
        after = (kelvane_ext.core_numbers(kcore), kelvane_ext.distances(bfs))
        diffed = tuple(np.flatnonzero(a != b) for a, b in zip(before, after))
        diffs.append(time.perf_counter() - start)
        assert all(np.array_equal(c, d) for c, d in zip(changed, diffed))
        sizes.append(sum(len(c) for c in changed))
    return {"reads": reads, "diffs": diffs, "sizes": sizes}


def in_fresh_process(args: list[str]) -> dict:
    out = subprocess.run([sys.executable, __file__, *args], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--part", choices=["all", "memory", "time", "repairs", "reads"], default="all")
    parser.add_argument("--layout", choices=["group", "separate"], default="group")
    parser.add_argument("--names", default=",".join(NAMES[:4]), help="analyses --part repairs times")
    parser.add_argument("--json", type=Path)
    options = parser.parse_args()
    if options.part == "memory":
        print(json.dumps(part_memory(options.scale, options.layout)))
        return
    if options.part == "time":
        print(json.dumps(part_time(options.scale, options.rounds)))
        return
    if options.part == "repairs":
        print(json.dumps(part_repairs(options.scale, options.rounds, tuple(options.names.split(",")))))
        return
    if options.part == "reads":
        print(json.dumps(part_reads(options.scale, options.rounds)))
        return
    common = ["--scale", str(options.scale), "--rounds", str(options.rounds)]
    result = {"scale": options.scale}
    group = in_fresh_process(["--part", "memory", "--layout", "group", *common])["bytes"]
    separate = in_fresh_process(["--part", "memory", "--layout", "separate", *common])["bytes"]
    result["memory"] = {"group": group, "separate": separate, "ratio": group / separate}
    print(f"resident (anonymous): group {group / 2**20:,.0f} MiB, five graphs {separate / 2**20:,.0f} MiB, "
          f"ratio {group / separate:.3f}")
    times = in_fresh_process(["--part", "time", *common])["times"]
    total = {key: sum(values) for key, values in times.items()}
    count = len(times["group"])
    result["time"] = {"per_batch": {k: v / count for k, v in total.items()}}
    for key, names in (("group", NAMES), ("group_without_pagerank", tuple(n for n in NAMES if n != "pagerank"))):
        members = sum(total[name] for name in names)
        # The members' own applies each include one graph application: their repairs plus one of them.
        bound = members - (len(names) - 1) * total["graph"]
        result["time"][key + "_over_bound"] = total[key] / bound
        print(f"batch of 100 (mean of {count}), {key}: {1e3 * total[key] / count:.2f} ms; members alone "
              f"{1e3 * members / count:.2f} ms; one graph application {1e3 * total['graph'] / count:.3f} ms; "
              f"group / (repairs + one graph application) {total[key] / bound:.3f}")
    for name in NAMES:
        print(f"  {name}: {1e3 * statistics.median(times[name]):.3f} ms median own apply")
    reads = in_fresh_process(["--part", "reads", *common])
    result["reads"] = reads
    print(f"change sets of k-core and BFS after a batch of 100: read {1e6 * statistics.median(reads['reads']):.1f} us "
          f"median ({statistics.median(reads['sizes']):.0f} ids), full diff {1e3 * statistics.median(reads['diffs']):.2f} ms")
    if options.json:
        options.json.write_text(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
