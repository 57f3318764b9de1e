"""Under a memory cgroup, where the kernel kills a process that writes past the limit: growth to far ids
writes nothing and succeeds, and a build that needs more than the limit raises MemoryError before
writing, leaving the process and its other graphs working."""

from __future__ import annotations

import os
import textwrap

import pytest

from memory_cgroup import memory_cgroup

MIB = 1 << 20

pytestmark = pytest.mark.skipif(bool(os.environ.get("KELVANE_SANITIZED")),
                                reason="under AddressSanitizer every array lives on the heap, written in full")


@pytest.fixture(scope="module")
def limited_run():
    try:
        with memory_cgroup(320 * MIB) as run:
            yield run
    except OSError as error:
        pytest.skip(f"no memory cgroup can be made here: {error}")


CHILD_PRELUDE = textwrap.dedent("""
    import numpy as np
    import kelvane

    def resident_mib():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024

    kept = kelvane.Graph()
    kept.add_edge(1, 2)
""")


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
def test_growth_to_the_last_id_fits_a_small_cgroup(limited_run, directed):
    result = limited_run(CHILD_PRELUDE + textwrap.dedent(f"""
        before = resident_mib()
        graph = kelvane.Graph(directed={directed})
        graph.add_edge(0, 2**32 - 1)
        graph.add_edge(2**31, 7)
        graph.compact()
        assert graph.vertex_count == 2**32
        assert graph.neighbors(0) == [2**32 - 1] and graph.neighbors(2**32 - 2) == []
        assert resident_mib() - before < 64, resident_mib() - before
        print("ok")
    """))
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
def test_a_build_larger_than_the_cgroup_raises_memory_error(limited_run, directed):
    # 14M edges: 112 MB of input, which fits; the graph built from it does not.
    result = limited_run(CHILD_PRELUDE + textwrap.dedent(f"""
        rng = np.random.default_rng(3)
        edges = rng.integers(0, 1 << 20, size=(14_000_000, 2), dtype=np.uint32)
        try:
            kelvane.from_numpy_edges(edges, directed={directed})
        except MemoryError:
            pass
        else:
            raise AssertionError("the build fitted: the scenario needs a larger input")
        small = kelvane.from_numpy_edges(edges[:5000], directed={directed})
        assert small.vertex_count == int(edges[:5000].max()) + 1
        kept.add_edge(2, 3)
        assert kept.neighbors(2) == [1, 3]
        print("ok")
    """))
    assert (result.returncode, result.stdout) == (0, "ok\n"), (result.returncode, result.stderr)


# Analyses that write a value for every vertex (unreachable distances, union-find parents, core
# peeling slots, PageRank's 1/n) over a range of 2**31 ids: more than the cgroup holds, so they
# refuse before writing, both when built on such a graph and when a batch would grow the range.
FILLED_ANALYSES = {
    "IncrementalBFS": "lambda g: kelvane.IncrementalBFS(g, 0)",
    "IncrementalComponents": "kelvane.IncrementalComponents",
    "IncrementalKCore": "kelvane.IncrementalKCore",
    "IncrementalPageRank": "kelvane.IncrementalPageRank",
}


@pytest.mark.parametrize("name", FILLED_ANALYSES)
def test_an_analysis_of_a_range_larger_than_the_cgroup_raises_memory_error(limited_run, name):
    result = limited_run(CHILD_PRELUDE + textwrap.dedent(f"""
        make = {FILLED_ANALYSES[name]}
        far = kelvane.Graph()
        far.add_edge(0, 2**31)
        try:
            make(far)
        except MemoryError:
            pass
        else:
            raise AssertionError("the analysis fitted")
        assert (far.vertex_count, far.version, far.neighbors(0)) == (2**31 + 1, 1, [2**31])

        graph = kelvane.Graph(6)
        for u, v in [(0, 1), (1, 2), (3, 4)]:
            graph.add_edge(u, v)
        analysis = make(graph)
        batch = kelvane.UpdateBatch()
        batch.add(2, 3)
        batch.add(4, 2**31)
        try:
            analysis.apply(batch)
        except MemoryError:
            pass
        else:
            raise AssertionError("the grown range fitted")
        assert (graph.vertex_count, graph.version, graph.neighbors(2)) == (6, 3, [1])
        batch = kelvane.UpdateBatch()
        batch.add(2, 3)
        analysis.apply(batch)
        fresh = make(graph)
        for read in ("distances", "values", "core"):
            if hasattr(analysis, read):
                assert getattr(analysis, read) == getattr(fresh, read), read
        if hasattr(analysis, "component"):
            assert len({{analysis.component(v) for v in range(5)}}) == 1
        print("ok")
    """))
    assert (result.returncode, result.stdout) == (0, "ok\n"), (result.returncode, result.stderr)


def test_weighted_sssp_refuses_a_range_larger_than_the_cgroup(limited_run):
    result = limited_run(CHILD_PRELUDE + textwrap.dedent("""
        graph = kelvane.WeightedGraph(4)
        batch = kelvane.WeightedUpdateBatch()
        batch.add(0, 1, 5)
        graph.apply(batch)
        sssp = kelvane.IncrementalWeightedSSSP(graph, 0)
        batch = kelvane.WeightedUpdateBatch()
        batch.add(1, 2, 1)
        batch.add(2, 2**31, 1)
        try:
            sssp.apply(batch)
        except MemoryError:
            pass
        else:
            raise AssertionError("the grown range fitted")
        assert (graph.vertex_count, graph.version, graph.weight(1, 2)) == (4, 1, None)
        assert sssp.distances == [0, 5, 2**62 - 1, 2**62 - 1]
        print("ok")
    """))
    assert (result.returncode, result.stdout) == (0, "ok\n"), (result.returncode, result.stderr)
