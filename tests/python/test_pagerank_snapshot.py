"""The in-row snapshot a PageRank analysis keeps between calls: an analysis that keeps it and one that
keeps none give the same values to the bit through a seeded stream of local repairs, fallbacks, growth,
changes behind their back, recomputes and validated applies, on one thread and on several; a checkpoint's
loaded analysis (which starts without one) follows the same stream to the same bits."""

import random

import numpy as np
import pytest

import kelvane
import kelvane_ext


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def random_edges(rng, n, m):
    return [(int(n * rng.random() ** 2), rng.randrange(n)) for _ in range(m)]


def stream(seed, n, rounds):
    rng = random.Random(seed)
    for round_ in range(rounds):
        batch = kelvane.UpdateBatch()
        size = 400 if round_ % 5 == 4 else rng.choice((2, 10, 40))
        for u, v in random_edges(rng, n, size):
            (batch.add if rng.random() < 0.6 else batch.remove)(u, v)
        if round_ % 7 == 6:
            batch.add(n + round_, 1)  # growth
        yield round_, batch


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("threads", [1, 3])
def test_keeping_the_snapshot_changes_no_bit(directed, threads):
    n = 6000
    rng = random.Random(4)
    edges = random_edges(rng, n, 30_000) + [(v, (v + 1) % n) for v in range(n)]
    graphs = [kelvane.Graph(n, directed) for _ in range(2)]
    for graph in graphs:
        batch = kelvane.UpdateBatch()
        for u, v in edges:
            batch.add(u, v)
        graph.apply(batch)
    kept, plain = (kelvane.IncrementalPageRank(graph) for graph in graphs)
    for analysis in (kept, plain):
        kelvane_ext.set_threads(analysis, threads)
    kelvane_ext.set_keep_snapshot(plain, False)
    assert kelvane_ext.kept_snapshot_bytes(kept) > 4 * len(edges)
    assert kelvane_ext.kept_snapshot_bytes(plain) == 0
    fallbacks = 0
    for round_, batch in stream(9, n, 24):
        if round_ % 6 == 5:
            aside = kelvane.UpdateBatch()
            aside.add(round_, round_ + 7)
            for graph in graphs:  # behind the analyses' back
                graph.apply(aside)
            for analysis in (kept, plain):
                analysis.recompute(3, 0.0)
            assert np.array_equal(bits(kept.values), bits(plain.values))
        if round_ % 4 == 3:
            records = [analysis.apply_validated(batch) for analysis in (kept, plain)]
            assert records[0].l1_error == records[1].l1_error
            assert records[0].fallback_applied == records[1].fallback_applied
        else:
            for analysis in (kept, plain):
                analysis.apply(batch, local_iterations=2 if round_ % 2 else 24, tol=1e-7)
        fallbacks += kept.last_repaired_vertices == graphs[0].vertex_count
        assert np.array_equal(bits(kept.values), bits(plain.values)), round_
        assert kept.last_repair_iterations == plain.last_repair_iterations
        assert kept.last_residual_l1 == plain.last_residual_l1
    assert 0 < fallbacks < 24
    kelvane_ext.set_keep_snapshot(kept, False)
    assert kelvane_ext.kept_snapshot_bytes(kept) == 0


def test_a_loaded_analysis_follows_the_stream_to_the_same_bits(tmp_path):
    n = 3000
    graph = kelvane.Graph(n, True)
    batch = kelvane.UpdateBatch()
    for u, v in random_edges(random.Random(2), n, 15_000):
        batch.add(u, v)
    graph.apply(batch)
    pagerank = kelvane.IncrementalPageRank(graph)
    path = tmp_path / "pagerank.kvc"
    kelvane_ext.save(path, graph, [pagerank])
    _, (loaded_pagerank,) = kelvane_ext.load(path)
    assert kelvane_ext.kept_snapshot_bytes(loaded_pagerank) == 0
    for _, batch in stream(5, n, 10):
        pagerank.apply(batch)
        loaded_pagerank.apply(batch)
        assert np.array_equal(bits(pagerank.values), bits(loaded_pagerank.values))


@pytest.mark.parametrize("keep", [1, 0, None, "no", 1.0])
def test_keep_must_be_a_bool(keep):
    pagerank = kelvane.IncrementalPageRank(kelvane.Graph(10))
    with pytest.raises(TypeError):
        kelvane_ext.set_keep_snapshot(pagerank, keep)
    kelvane_ext.set_keep_snapshot(pagerank, False)
    assert kelvane_ext.kept_snapshot_bytes(pagerank) == 0


@pytest.mark.parametrize("call, args", [(kelvane_ext.set_keep_snapshot, (True,)), (kelvane_ext.kept_snapshot_bytes, ())])
def test_only_pagerank_keeps_a_snapshot(call, args):
    graph = kelvane.Graph(10)
    for analysis in (kelvane.IncrementalBFS(graph, 0), graph, None, 3):
        with pytest.raises(TypeError, match="IncrementalPageRank"):
            call(analysis, *args)
