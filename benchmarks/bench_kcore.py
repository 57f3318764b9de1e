"""Incremental k-core: construction against igraph coreness, graph-tool kcore_decomposition and NetworKit
CoreDecomposition, and batches of 1, 100 and 10,000 updates against the fastest peer's full recompute, on
the R-MAT graph and on a graph of many small components; after the last batch the repaired numbers are
checked against a fresh decomposition."""

from __future__ import annotations

import gc

import numpy as np

import harness
import kelvane
from bench_components import report_analysis, workloads


def peer_recomputes(n, edges, options):
    timings = {}
    ig = harness.peer("igraph")
    if ig:
        g = ig.Graph(n=n, edges=edges, directed=False)
        timings["igraph coreness"] = harness.measure(lambda: g.coreness(), repeats=options.repeats)
        del g
    gt = harness.peer("graph-tool")
    if gt:
        g = gt.Graph(directed=False)
        g.add_vertex(n)
        g.add_edge_list(edges)
        timings["graph-tool kcore_decomposition"] = harness.measure(
            lambda: gt.kcore_decomposition(g), repeats=options.repeats)
        del g
    nk = harness.peer("networkit")
    if nk:
        g = harness.networkit_graph(edges, n)
        timings["NetworKit CoreDecomposition"] = harness.measure(
            lambda: nk.centrality.CoreDecomposition(g).run(), repeats=options.repeats)
        del g
    gc.collect()
    return timings


def run(report: harness.Report, options) -> None:
    for workload, n, edges, component_of in workloads(options):
        peers = peer_recomputes(n, edges, options)

        def check(kcore, n=n, edges=edges):
            ig = harness.peer("igraph")
            if ig is None:
                return
            expected = ig.Graph(n=n, edges=edges, directed=False).coreness()
            assert kcore.core == expected

        def check_after(kcore, graph):
            # The numbers repaired over every batch are those of a fresh decomposition.
            assert kcore.core == kelvane.IncrementalKCore(graph).core

        report_analysis(report, "kcore", workload, n, edges, component_of, options,
                        kelvane.IncrementalKCore, peers, check, check_after)
