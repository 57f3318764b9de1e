"""Scenarios that run out of memory under a lowered address-space limit, or that measure what a
sparse range costs in resident memory, one per subprocess.

`python3 memory_scenarios.py NAME` runs one scenario and prints "ok"; test_memory_limits.py runs each in
its own interpreter so that the limit cannot disturb anything else.
"""

import resource
import sys

import kelvane

import surface

MB = 1 << 20


def mapped_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


def limit(headroom):
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + headroom, resource.RLIM_INFINITY))


def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def raises_memory_error(call):
    try:
        call()
    except MemoryError:
        return True
    return False


SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def edges(graph):
    return {(u, v) for u in range(graph.vertex_count) for v in graph.neighbors(u)}


@scenario
def huge_vertex_counts():
    limit(256 * MB)
    for vertices in (2**32, 2**31 + 5, 10**8):
        assert raises_memory_error(lambda: kelvane.Graph(vertices))
        if surface.has("WeightedGraph"):
            assert raises_memory_error(lambda: kelvane.WeightedGraph(vertices))
    graph = kelvane.Graph(3)
    graph.add_edge(0, 2)
    assert graph.neighbors(2) == [0]


@scenario
def huge_id_in_single_updates():
    for directed in (False, True):
        graph = kelvane.Graph(4, directed=directed)
        graph.add_edge(0, 1)
        limit(256 * MB)
        for call in (graph.add_edge, graph.remove_edge):
            for u, v in ((0, 2**32 - 1), (2**31, 1), (2**32 - 1, 2**32 - 1)):
                assert raises_memory_error(lambda: call(u, v))
        unlimit()
        assert (graph.vertex_count, graph.version) == (4, 1)
        assert edges(graph) == ({(0, 1)} if directed else {(0, 1), (1, 0)})
        graph.add_edge(1, 3)
        assert graph.neighbors(1) == ([3] if directed else [0, 3])


@scenario
def batch_that_grows_the_graph_past_the_limit():
    # Every record names a new vertex: the graph needs 64 bytes per vertex and runs out part way.
    for directed in (False, True):
        graph = kelvane.Graph(2, directed=directed)
        graph.add_edge(0, 1)
        batch = kelvane.UpdateBatch()
        for v in range(2, 3_000_000, 1000):
            batch.add(v - 1, v)
        for v in range(3_000_000, 4_000_000, 97):
            batch.add(0, v)
        limit(96 * MB)
        failed = raises_memory_error(lambda: graph.apply(batch))
        unlimit()
        assert failed
        # Records before the failing one stay; the version does not count the batch.
        assert graph.version == 1
        n = graph.vertex_count
        applied = [(u, v) for u, v in [(v - 1, v) for v in range(2, 3_000_000, 1000)] if v < n]
        for u, v in applied[:50] + applied[-50:]:
            assert v in graph.neighbors(u) and (directed or u in graph.neighbors(v))
        graph.compact()
        graph.add_edge(0, n + 1)
        assert graph.neighbors(0)[-1] == n + 1


def bulk_pairs():
    # 3M edges over 200k vertices; the first names the largest id, so the records that follow fail
    # for the memory of their edges rather than of the vertex range.
    return [(200_002, 0)] + [(i % 200_000, (i * 7919 + 1) % 200_003) for i in range(1, 3_000_000)]


def large_batch_into_a_new_graph_past_the_limit(directed):
    # A new graph takes a large batch in bulk; without the memory for that it falls back to applying
    # the records in order and keeps those applied before the one that failed.
    pairs = bulk_pairs()
    graph = kelvane.Graph(directed=directed)
    batch = kelvane.UpdateBatch()
    for u, v in pairs:
        batch.add(u, v)
    limit(16 * MB)
    failed = raises_memory_error(lambda: graph.apply(batch))
    unlimit()
    assert failed
    assert graph.version == 0
    held = [pairs[i][1] in graph.neighbors(pairs[i][0]) for i in range(0, len(pairs), len(pairs) // 400)]
    assert held == sorted(held, reverse=True)  # a prefix of the records, and only those
    graph.compact()
    graph.add_edge(0, 5)
    assert 5 in graph.neighbors(0)


@scenario
def large_batch_into_a_new_undirected_graph_past_the_limit():
    large_batch_into_a_new_graph_past_the_limit(False)


@scenario
def large_batch_into_a_new_directed_graph_past_the_limit():
    large_batch_into_a_new_graph_past_the_limit(True)


@scenario
def large_import_past_the_limit():
    if not surface.has("from_numpy_edges"):
        return
    import numpy as np
    pairs = bulk_pairs()
    edges = np.array(pairs, dtype=np.uint32)
    limit(16 * MB)
    failed = raises_memory_error(lambda: kelvane.from_numpy_edges(edges))
    unlimit()
    assert failed
    graph = kelvane.from_numpy_edges(edges)
    assert graph.vertex_count == 200_003 and graph.version == 1
    assert pairs[123][1] in graph.neighbors(pairs[123][0])


@scenario
def batch_that_outgrows_the_limit_while_appending():
    batch = kelvane.UpdateBatch()
    limit(48 * MB)
    appended = 0
    try:
        while True:
            batch.add(0, appended + 1)
            appended += 1
    except MemoryError:
        pass
    unlimit()
    assert appended > 100_000
    # The batch keeps every record appended before the failure.
    graph = kelvane.Graph(1, directed=True)
    graph.apply(batch)
    row = graph.neighbors(0)
    assert len(row) == appended and row[-1] == appended


@scenario
def weighted_graph_huge_ids():
    if not surface.has("WeightedGraph"):
        return
    for directed in (False, True):
        graph = kelvane.WeightedGraph(3, directed=directed)
        batch = kelvane.WeightedUpdateBatch()
        batch.add(0, 1, 7)
        graph.apply(batch)
        bad = kelvane.WeightedUpdateBatch()
        bad.add(1, 2, 5)
        bad.add(2, 2**32 - 1, 1)
        limit(256 * MB)
        failed = raises_memory_error(lambda: graph.apply(bad))
        unlimit()
        assert failed
        assert graph.vertex_count == 3 and graph.version == 1
        assert graph.weight(1, 2) == 5 and graph.weight(0, 1) == 7
        assert (graph.weight(2, 1) == 5) == (not directed)
        graph.apply(batch)
        assert graph.version == 2


@scenario
def importers_with_huge_ids():
    import numpy as np
    limit(256 * MB)
    if surface.has("from_numpy_edges"):
        assert raises_memory_error(lambda: kelvane.from_numpy_edges(np.array([[0, 2**32 - 1]], dtype=np.uint32)))
        assert raises_memory_error(lambda: kelvane.from_numpy_edges([[2**31, 1], [1, 2]]))
    if surface.has("from_arrow_columns"):
        import wild_values
        src, dst = wild_values.Column([0, 1]), wild_values.Column([1, 2**32 - 1])
        assert raises_memory_error(lambda: kelvane.from_arrow_columns(src, dst))
    unlimit()
    if surface.has("from_numpy_edges"):
        assert kelvane.from_numpy_edges([[0, 1]]).neighbors(1) == [0]


# Each analysis is given a batch whose last record names id 2**32 - 1. The records before it stay in the
# graph; afterwards the analysis must still work: its next operations, recompute where it has one, and
# a new batch all give the results of a fresh analysis on the same graph.
ANALYSES = {
    "IncrementalTriangleCount": (lambda g: kelvane.IncrementalTriangleCount(g), lambda a: a.value()),
    "IncrementalBFS": (lambda g: kelvane.IncrementalBFS(g, 0), lambda a: a.distances),
    "IncrementalComponents": (lambda g: kelvane.IncrementalComponents(g),
                              lambda a: canonical([a.component(v) for v in range(12)])),
    "IncrementalKCore": (lambda g: kelvane.IncrementalKCore(g), lambda a: a.core),
    "IncrementalPageRank": (lambda g: kelvane.IncrementalPageRank(g),
                            lambda a: [round(x, 9) for x in a.values]),
}


def canonical(roots):
    first = {}
    return [first.setdefault(root, v) for v, root in enumerate(roots)]


def two_pieces(directed):
    """A triangle with a tail and a separate path: 8 vertices, version 6."""
    graph = kelvane.Graph(8, directed=directed)
    for u, v in [(0, 1), (1, 2), (2, 0), (2, 3), (4, 5), (5, 6)]:
        graph.add_edge(u, v)
    return graph


def analysis_scenario(name):
    make, read = ANALYSES[name]
    for directed in (False, True):
        graph = two_pieces(directed)
        before = edges(graph)
        analysis = make(graph)
        batch = kelvane.UpdateBatch()
        batch.add(3, 4)
        batch.remove(0, 1)
        batch.add(6, 2**32 - 1)
        limit(256 * MB)
        failed = raises_memory_error(lambda: analysis.apply(batch))
        unlimit()
        assert failed, name
        # Either the analysis refused the batch whole, or the records before the failing one stayed.
        prefix = kelvane.Graph(8, directed=directed)
        for u, v in sorted(before):
            prefix.add_edge(u, v)
        prefix.add_edge(3, 4)
        prefix.remove_edge(0, 1)
        assert graph.version == 6 and graph.vertex_count == 8
        assert edges(graph) in (before, edges(prefix)), name
        if hasattr(analysis, "recompute"):
            analysis.recompute()
        assert read(analysis) == read(make(graph)), name
        follow_up = kelvane.UpdateBatch()
        follow_up.add(7, 0)
        follow_up.remove(5, 6)
        analysis.apply(follow_up)
        assert read(analysis) == read(make(graph)), name


for _name in ANALYSES:
    SCENARIOS[f"analysis_{_name}"] = (lambda n: lambda: analysis_scenario(n))(_name)


def weighted_path_and_sssp():
    graph = kelvane.WeightedGraph(5)
    batch = kelvane.WeightedUpdateBatch()
    for u, v, w in [(0, 1, 3), (1, 2, 4), (2, 3, 1)]:
        batch.add(u, v, w)
    graph.apply(batch)
    sssp = kelvane.IncrementalWeightedSSSP(graph, 0)
    return graph, sssp


def weighted_sssp_scenario():
    graph, sssp = weighted_path_and_sssp()
    bad = kelvane.WeightedUpdateBatch()
    bad.add(0, 3, 2)
    bad.add(3, 2**32 - 1, 1)
    limit(256 * MB)
    failed = raises_memory_error(lambda: sssp.apply(bad))
    unlimit()
    # Either the batch was refused whole or its first record stayed; the distances follow the graph.
    assert failed and graph.version == 1 and graph.vertex_count == 5 and graph.weight(0, 3) in (None, 2)
    assert sssp.distances == kelvane.IncrementalWeightedSSSP(graph, 0).distances
    sssp.recompute()
    assert sssp.distances == kelvane.IncrementalWeightedSSSP(graph, 0).distances
    sssp.apply(bad_free := kelvane.WeightedUpdateBatch())
    bad_free.add(0, 3, 2)
    sssp.apply(bad_free)
    assert sssp.distances == [0, 3, 3, 2, 2**62 - 1]


SCENARIOS["analysis_IncrementalWeightedSSSP"] = weighted_sssp_scenario


# Analyses whose values must be written for every vertex (distances without a path, union-find
# parents, PageRank's 1/n) check for the memory of a grown range before the graph changes: a batch
# naming id 2**31 raises MemoryError and leaves the graph and the analysis exactly as they were.
FILLED = {
    "IncrementalBFS": ANALYSES["IncrementalBFS"],
    "IncrementalComponents": ANALYSES["IncrementalComponents"],
    "IncrementalKCore": ANALYSES["IncrementalKCore"],
    "IncrementalPageRank": (lambda g: kelvane.IncrementalPageRank(g), lambda a: a.values),
}


def refused_growth_scenario(name):
    make, read = FILLED[name]
    for directed in (False, True):
        graph = two_pieces(directed)
        before = edges(graph)
        analysis = make(graph)
        values = read(analysis)
        batch = kelvane.UpdateBatch()
        batch.add(3, 4)
        batch.add(6, 2**31)
        limit(256 * MB)
        failed = raises_memory_error(lambda: analysis.apply(batch))
        unlimit()
        assert failed, name
        assert (graph.version, graph.vertex_count, edges(graph)) == (6, 8, before), name
        assert read(analysis) == values, name
        follow_up = kelvane.UpdateBatch()
        follow_up.add(3, 4)
        follow_up.remove(5, 6)
        analysis.apply(follow_up)
        assert read(analysis) == read(make(graph)), name


for _name in FILLED:
    SCENARIOS[f"refused_growth_{_name}"] = (lambda n: lambda: refused_growth_scenario(n))(_name)


def weighted_sssp_refused_growth():
    graph, sssp = weighted_path_and_sssp()
    bad = kelvane.WeightedUpdateBatch()
    bad.add(0, 3, 2)
    bad.add(3, 2**31, 1)
    limit(256 * MB)
    failed = raises_memory_error(lambda: sssp.apply(bad))
    unlimit()
    assert failed and (graph.version, graph.vertex_count, graph.weight(0, 3)) == (1, 5, None)
    assert sssp.distances == [0, 3, 7, 8, 2**62 - 1]
    good = kelvane.WeightedUpdateBatch()
    good.add(0, 3, 2)
    sssp.apply(good)
    assert sssp.distances == [0, 3, 3, 2, 2**62 - 1]


SCENARIOS["refused_growth_IncrementalWeightedSSSP"] = weighted_sssp_refused_growth


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def sparse_graph(directed, top):
    # Growing the range to `top` costs the graph itself a few MiB: its own storage grows lazily. A
    # small range is tried first, so that a graph that writes its range fails here instead of
    # filling the machine.
    for last in (2**22, top):
        graph = kelvane.Graph(directed=directed)
        graph.add_edge(0, 1)
        before = resident_bytes()
        graph.add_edge(1, last)
        assert resident_bytes() - before < 16 * MB, f"growing the graph to {last} wrote its range"
    return graph


@scenario
def resident_growth_of_triangle_count():
    # Degrees start at zero: neither counting a range of 2**28 ids nor growing it writes the range.
    top = 2**28
    for directed in (False, True):
        graph = sparse_graph(directed, top)
        before = resident_bytes()
        count = kelvane.IncrementalTriangleCount(graph)
        batch = kelvane.UpdateBatch()
        for u, v in [(top, top + 2**20), (top + 2**20, 1), (top + 7, top + 9)]:
            batch.add(u, v)
        count.apply(batch)
        assert resident_bytes() - before < 64 * MB, directed
        assert (count.value(), graph.vertex_count) == (1, top + 2**20 + 1)
        # Vertices past the old range read as without edges: the next triangle there counts exactly once.
        batch = kelvane.UpdateBatch()
        for u, v in [(top + 9, top + 11), (top + 7, top + 11)]:
            batch.add(u, v)
        count.apply(batch)
        assert count.value() == 2
        del count, graph


@scenario
def resident_growth_of_bfs():
    # Only the distances (4 bytes a vertex, "unreachable") are written over a grown range; the
    # repair's scratch, the search queue and its bitmaps are written where vertices are reached.
    top = 2**26
    for directed in (False, True):
        graph = sparse_graph(directed, top)
        before = resident_bytes()
        bfs = kelvane.IncrementalBFS(graph, 0)
        batch = kelvane.UpdateBatch()
        batch.add(top, top + 2**20)
        batch.remove(0, 1)
        bfs.apply(batch)
        assert resident_bytes() - before < 4 * (top + 2**20) + 64 * MB, directed
        assert graph.vertex_count == top + 2**20 + 1
        del bfs, graph


@scenario
def companion_arrays_past_the_limit():
    # Every allocation of kelvane_ext happens before its first write: a refused one leaves nothing behind
    # and the objects it read stay as they were.
    import numpy as np
    import kelvane_ext as ke
    rows = 1 << 22
    u = np.arange(rows, dtype=np.uint32)
    graph = kelvane.Graph(rows, directed=True)
    graph.apply(ke.update_batch(u[:-1], u[1:]))
    bfs = kelvane.IncrementalBFS(graph, 0)
    limit(8 * MB)
    failures = [raises_memory_error(call) for call in (
        lambda: ke.update_batch(u, u),
        lambda: ke.weighted_update_batch(u, u, u),
        lambda: ke.weighted_from_numpy_edges([[0, 2**32 - 1]], [1]),
        lambda: ke.edges(graph),
        lambda: ke.distances(bfs),
    )]
    unlimit()
    assert all(failures), failures
    assert graph.version == 1 and graph.neighbors(rows - 2) == [rows - 1]
    assert ke.distances(bfs, [rows - 1]).tolist() == [rows - 1]
    assert len(ke.edges(graph)[0]) == rows - 1


def available(name):
    for prefix in ("analysis_", "refused_growth_"):
        if name.startswith(prefix):
            return surface.has(name.removeprefix(prefix))
    return True


if __name__ == "__main__":
    SCENARIOS[sys.argv[1]]()
    print("ok")
