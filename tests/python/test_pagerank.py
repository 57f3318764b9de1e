"""IncrementalPageRank and PageRankValidation: full solves, local repair, fallbacks, validation."""

import gc
import math
import random
import re

import networkx as nx
import numpy as np
import pytest

import kelvane
from reference import make_batch
from reference import PageRankModel, pagerank_power_iteration

VALIDATION_FIELDS = (
    "l1_error",
    "linf_error",
    "local_residual_l1",
    "local_residual_linf",
    "reference_residual_l1",
    "reference_residual_linf",
    "reference_iterations",
    "reference_converged",
    "within_tolerance",
    "fallback_applied",
)


def adds(edges):
    return [("add", u, v) for u, v in edges]


def make_graph(vertices, directed, edges):
    graph = kelvane.Graph(vertices, directed)
    if edges:
        graph.apply(make_batch(adds(edges)))
    return graph


def make_pair(vertices, directed, edges, damping=0.85):
    """A graph with its analysis, and the step-by-step model of both."""
    graph = make_graph(vertices, directed, edges)
    pagerank = kelvane.IncrementalPageRank(graph, damping)
    model = PageRankModel(vertices, directed, damping)
    model.change_graph(adds(edges))
    model.recompute()
    return graph, pagerank, model


def state(pagerank):
    return (
        pagerank.values,
        pagerank.last_repaired_vertices,
        pagerank.last_repair_iterations,
        pagerank.last_residual_l1,
        pagerank.last_residual_linf,
        pagerank.last_full_recompute_converged,
    )


def model_state(model):
    return (model.values, model.repaired, model.iterations, model.residual_l1, model.residual_linf, model.converged)


def record_dict(record):
    return {name: getattr(record, name) for name in VALIDATION_FIELDS}


def random_edges(rng, vertices, count, self_loops=True):
    edges = set()
    while len(edges) < count:
        u, v = rng.randrange(vertices), rng.randrange(vertices)
        if u != v or self_loops:
            edges.add((u, v))
    return sorted(edges)


def lattice(n):
    """i -> i + 1 and i -> i + 3 (mod n): nobody dangling, and a diameter that keeps repairs local."""
    return [(i, (i + 1) % n) for i in range(n)] + [(i, (i + 3) % n) for i in range(n)]


def random_records(rng, model, count, grow=0):
    """Removals of current edges and additions between nearby ids, below the vertex count + grow."""
    records = []
    edges = model.edges()
    for _ in range(count):
        if edges and rng.random() < 0.4:
            records.append(("remove", *rng.choice(edges)))
        else:
            n = model.n + grow
            u = rng.randrange(n)
            records.append(("add", u, (u + rng.randrange(-6, 7)) % n))
    return records


# ---------------------------------------------------------------------------------------------------
# Full solves


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(4))
def test_full_solve_matches_numpy_power_iteration(directed, seed):
    rng = random.Random(seed)
    n = rng.randrange(2, 60)
    edges = random_edges(rng, n, rng.randrange(0, 3 * n))
    graph = make_graph(n, directed, edges)
    damping = [0.85, 0.5, 0.99, 0.1][seed]
    pagerank = kelvane.IncrementalPageRank(graph, damping)
    pagerank.recompute(5000, 1e-15)
    assert pagerank.last_full_recompute_converged
    expected = pagerank_power_iteration(n, edges, directed, damping)
    assert np.max(np.abs(np.array(pagerank.values) - expected)) <= 1e-12


@pytest.mark.parametrize("directed", [False, True])
def test_full_solve_on_folded_and_compacted_rows(directed):
    # 70000 distinct edges in one batch: enough pending entries for maintenance to fold rows, so the
    # solve reads rewritten rows, pending entries and (after removals) absent entries together.
    rng = np.random.default_rng(7)
    n = 3000
    pairs = np.unique(rng.integers(0, n, size=(75000, 2)), axis=0)[:70000]
    graph = make_graph(n, directed, [tuple(map(int, p)) for p in pairs])
    removed = pairs[rng.choice(len(pairs), size=2000, replace=False)]
    graph.apply(make_batch([("remove", int(u), int(v)) for u, v in removed]))
    kept = {tuple(map(int, p)) for p in pairs} - {tuple(map(int, p)) for p in removed}
    if not directed:
        kept = {(min(u, v), max(u, v)) for u, v in kept}
        gone = {(min(u, v), max(u, v)) for u, v in map(tuple, removed.tolist())}
        kept -= gone
    before = kelvane.IncrementalPageRank(graph)
    expected = pagerank_power_iteration(n, sorted(kept), directed)
    assert np.max(np.abs(np.array(before.values) - expected)) <= 1e-11
    graph.compact()
    after = kelvane.IncrementalPageRank(graph)
    assert after.values == before.values


def karate_directed():
    graph = nx.karate_club_graph()
    return nx.DiGraph([(min(u, v), max(u, v)) for u, v in graph.edges()])


@pytest.mark.parametrize(
    "name, build",
    [
        ("karate", nx.karate_club_graph),
        ("les miserables", nx.les_miserables_graph),
        ("florentine families", nx.florentine_families_graph),
        ("davis southern women", nx.davis_southern_women_graph),
        ("karate oriented low to high", karate_directed),
        ("scale free digraph", lambda: nx.DiGraph(nx.scale_free_graph(120, seed=3))),
    ],
)
def test_full_solve_matches_networkx_on_small_real_graphs(name, build):
    nx_graph = build()
    index = {node: i for i, node in enumerate(nx_graph.nodes())}
    edges = [(index[u], index[v]) for u, v in nx_graph.edges()]
    graph = make_graph(len(index), nx_graph.is_directed(), edges)
    pagerank = kelvane.IncrementalPageRank(graph)
    expected = nx.pagerank(nx_graph, alpha=0.85, tol=1e-13, max_iter=1000, weight=None)
    values = pagerank.values
    assert pagerank.last_full_recompute_converged
    assert max(abs(values[index[node]] - rank) for node, rank in expected.items()) <= 1e-10


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_full_solve_reproduces_the_step_by_step_model_to_the_bit(directed, seed):
    rng = random.Random(100 + seed)
    n = rng.randrange(1, 40)
    edges = random_edges(rng, n, rng.randrange(0, 3 * n))
    _, pagerank, model = make_pair(n, directed, edges)
    assert state(pagerank) == model_state(model)
    for max_iterations, tol in [(1, 1e-12), (7, 0.0), (500, 1e-14), (3, -1.0)]:
        pagerank.recompute(max_iterations, tol)
        model.recompute(max_iterations, tol)
        assert state(pagerank) == model_state(model)


def test_graph_without_vertices():
    pagerank = kelvane.IncrementalPageRank(kelvane.Graph())
    assert state(pagerank) == ([], 0, 0, 0.0, 0.0, True)
    record = pagerank.validate_against_full()
    assert record_dict(record) == {
        **dict.fromkeys(VALIDATION_FIELDS, 0),
        "reference_converged": True,
        "within_tolerance": True,
        "fallback_applied": False,
    }


@pytest.mark.parametrize("n", [1, 5, 1000])
@pytest.mark.parametrize("directed", [False, True])
def test_graph_without_edges_keeps_every_vertex_at_one_over_n(n, directed):
    pagerank = kelvane.IncrementalPageRank(kelvane.Graph(n, directed))
    assert pagerank.values == pytest.approx([1.0 / n] * n, rel=1e-14)
    assert pagerank.last_repair_iterations == 1
    assert pagerank.last_full_recompute_converged
    assert pagerank.last_repaired_vertices == n


def test_recompute_with_no_iterations_installs_the_uniform_vector():
    graph = make_graph(4, True, [(0, 1), (1, 2), (2, 0), (3, 0)])
    pagerank = kelvane.IncrementalPageRank(graph)
    pagerank.recompute(0, 1e-12)
    assert state(pagerank) == ([0.25] * 4, 4, 0, 0.0, 0.0, False)


def test_solve_stopped_by_the_iteration_limit_reports_it():
    #  0 -> 1 -> 2 -> 0, 3 -> 0: converging to 1e-12 takes far more than 5 iterations
    graph = make_graph(4, True, [(0, 1), (1, 2), (2, 0), (3, 0)])
    pagerank = kelvane.IncrementalPageRank(graph)
    converged_iterations = pagerank.last_repair_iterations
    assert 5 < converged_iterations <= 200 and pagerank.last_full_recompute_converged
    pagerank.recompute(5, 1e-12)
    assert pagerank.last_repair_iterations == 5
    assert not pagerank.last_full_recompute_converged
    assert pagerank.last_residual_linf > 1e-12
    assert pagerank.last_residual_l1 >= pagerank.last_residual_linf


@pytest.mark.parametrize("damping", [math.nan, math.inf, -math.inf])
def test_non_finite_damping_never_reads_as_converged(damping):
    graph = make_graph(3, False, [(0, 1), (1, 2)])
    pagerank = kelvane.IncrementalPageRank(graph, damping)
    assert not pagerank.last_full_recompute_converged
    assert pagerank.last_repair_iterations == 200
    assert math.isnan(pagerank.last_residual_linf)
    record = pagerank.validate_against_full()
    assert not record.reference_converged and not record.within_tolerance


# ---------------------------------------------------------------------------------------------------
# apply: empty batches, fallbacks, the size limit, local sweeps


def test_empty_batch_changes_only_four_statistics():
    graph = make_graph(4, True, [(0, 1), (1, 2), (2, 0), (3, 0)])
    pagerank = kelvane.IncrementalPageRank(graph)
    values, version = pagerank.values, graph.version
    pagerank.apply(kelvane.UpdateBatch())
    assert state(pagerank) == (values, 0, 0, 0.0, 0.0, True)
    assert graph.version == version
    pagerank.recompute(0, 1e-12)
    pagerank.apply(kelvane.UpdateBatch())
    assert pagerank.last_full_recompute_converged is False


def fresh_solve(graph):
    return kelvane.IncrementalPageRank(graph).values


# Directed fixture, every vertex with an out-edge except 4:
#   0 -> 1 -> 2 -> 0,   3 -> 0,   3 -> 4
DIRECTED_EDGES = [(0, 1), (1, 2), (2, 0), (3, 0), (3, 4)]


@pytest.mark.parametrize(
    "records",
    [
        pytest.param([("add", 4, 0)], id="dangling vertex gains its first out-edge"),
        pytest.param([("remove", 1, 2)], id="vertex loses its last out-edge"),
        pytest.param([("add", 4, 0), ("remove", 4, 0), ("add", 4, 1)], id="repeated seeds of one dangling vertex"),
        pytest.param([("add", 0, 5)], id="new dangling vertex whose value moves"),
        pytest.param([("add", 4, 4)], id="dangling vertex gains a self-loop"),
    ],
)
def test_fallbacks_install_a_full_solve(records):
    graph, pagerank, model = make_pair(5, True, DIRECTED_EDGES)
    pagerank.apply(make_batch(records), 24, 1e-9, 2.0)
    assert model.apply(records, 24, 1e-9, 2.0) == "fallback"
    assert pagerank.last_repaired_vertices == graph.vertex_count
    assert pagerank.last_full_recompute_converged
    assert pagerank.values == fresh_solve(graph)
    assert state(pagerank) == model_state(model)


def test_last_out_edge_removed_and_restored_in_one_batch_repairs_locally():
    # 1 ends the batch with the out-edge it started with, so no seed changes state.
    _, pagerank, model = make_pair(5, True, DIRECTED_EDGES)
    records = [("remove", 1, 2), ("add", 1, 2), ("add", 0, 2)]
    pagerank.apply(make_batch(records), 24, 1e-9, 2.0)
    assert model.apply(records, 24, 1e-9, 2.0) == "local"
    assert state(pagerank) == model_state(model)
    assert not pagerank.last_full_recompute_converged


def test_first_batch_on_a_graph_that_had_no_vertices_falls_back():
    graph = kelvane.Graph()
    pagerank = kelvane.IncrementalPageRank(graph)
    pagerank.apply(make_batch([("add", 0, 1), ("add", 1, 2)]), 24, 1e-9, 5.0)
    assert pagerank.values == fresh_solve(graph)
    assert pagerank.last_repaired_vertices == 3 and pagerank.last_full_recompute_converged


def test_new_dangling_target_that_stays_within_tol_is_repaired_locally():
    # Vertex 5 is new and dangling, but with tol 1.0 no change counts as moving.
    graph, pagerank, model = make_pair(5, True, DIRECTED_EDGES)
    pagerank.apply(make_batch([("add", 0, 5)]), 24, 1.0, 2.0)
    assert model.apply([("add", 0, 5)], 24, 1.0, 2.0) == "local"
    assert state(pagerank) == model_state(model)
    assert len(pagerank.values) == graph.vertex_count == 6
    assert pagerank.last_repair_iterations == 1


def star_graph(out_edges_of_zero):
    """1000 vertices; 0 -> 1 .. out_edges_of_zero and every other vertex -> 0 (nobody dangling)."""
    edges = [(0, w) for w in range(1, out_edges_of_zero + 1)] + [(x, 0) for x in range(1, 1000)]
    return make_graph(1000, True, edges)


@pytest.mark.parametrize(
    "out_edges_of_zero, affected, falls_back",
    [(597, 599, False), (598, 600, True)],
)
def test_size_limit_on_1000_vertices_is_600(out_edges_of_zero, affected, falls_back):
    # Adding 0 -> (out_edges_of_zero + 1) affects 0 and all of its out-neighbours afterwards.
    graph = star_graph(out_edges_of_zero)
    pagerank = kelvane.IncrementalPageRank(graph)
    before = pagerank.values
    pagerank.apply(make_batch([("add", 0, out_edges_of_zero + 1)]), 0, 1e-9, 0.6)
    if falls_back:
        assert pagerank.last_repaired_vertices == 1000 and pagerank.last_full_recompute_converged
        assert pagerank.values == fresh_solve(graph)
    else:
        assert pagerank.last_repaired_vertices == affected
        assert not pagerank.last_full_recompute_converged
        assert pagerank.values == before


@pytest.mark.parametrize("fraction", [0.0, -1.0, -math.inf, math.nan, 0.6])
def test_limit_of_one_makes_every_non_empty_batch_fall_back(fraction):
    # With n = 3 a fraction of 0.6 truncates to a limit of 1, like zero, negative and NaN fractions.
    graph = make_graph(3, True, [(0, 1), (1, 2), (2, 0)])
    pagerank = kelvane.IncrementalPageRank(graph)
    pagerank.recompute(0, 1e-12)
    pagerank.apply(make_batch([("add", 0, 1)]), 24, 1e-9, fraction)
    assert pagerank.last_repaired_vertices == 3
    assert pagerank.last_full_recompute_converged
    assert pagerank.values == fresh_solve(graph)


@pytest.mark.parametrize("fraction", [1.5, 2.0, math.inf, 1e300])
def test_fraction_past_the_next_whole_vertex_never_triggers_the_size_rule(fraction):
    # Complete directed graph on 3 vertices: one record affects all three.
    graph = make_graph(3, True, [(u, v) for u in range(3) for v in range(3) if u != v])
    pagerank = kelvane.IncrementalPageRank(graph)
    pagerank.apply(make_batch([("add", 0, 0)]), 24, 1e-9, fraction)
    assert pagerank.last_repaired_vertices == 3
    assert not pagerank.last_full_recompute_converged


def test_fraction_one_falls_back_once_every_vertex_is_affected():
    graph = make_graph(3, True, [(u, v) for u in range(3) for v in range(3) if u != v])
    pagerank = kelvane.IncrementalPageRank(graph)
    pagerank.recompute(0, 1e-12)
    pagerank.apply(make_batch([("add", 0, 0)]), 24, 1e-9, 1.0)
    assert pagerank.last_full_recompute_converged


def test_no_local_iterations_only_extends_the_values():
    graph, pagerank, model = make_pair(5, True, DIRECTED_EDGES)
    before = pagerank.values
    records = [("add", 0, 6), ("add", 2, 1)]
    pagerank.apply(make_batch(records), 0, 1e-9, 2.0)
    assert model.apply(records, 0, 1e-9, 2.0) == "local"
    assert graph.vertex_count == 7
    assert pagerank.values == before + [1.0 / 7, 1.0 / 7]
    # affected: 0, 6, 2, 1 and the out-rows of 0 (1, 6) and 2 (0, 1)
    assert state(pagerank)[1:] == (4, 0, 0.0, 0.0, False)
    assert state(pagerank) == model_state(model)


def test_untouched_dangling_vertices_leave_a_gap_that_validation_reports():
    # 4 stays dangling and outside the batch; the repaired vertices lack its share d * D / n.
    _, pagerank, model = make_pair(5, True, DIRECTED_EDGES)
    pagerank.apply(make_batch([("add", 0, 2)]), 200, 1e-15, 2.0)
    assert model.apply([("add", 0, 2)], 200, 1e-15, 2.0) == "local"
    assert state(pagerank) == model_state(model)
    record = pagerank.validate_against_full()
    assert record.l1_error > 1e-3 and not record.within_tolerance
    assert record.reference_converged


def test_statistics_after_local_repair_then_recompute():
    graph, pagerank, _ = make_pair(5, True, DIRECTED_EDGES)
    pagerank.apply(make_batch([("add", 0, 2)]), full_fallback_fraction=2.0)
    assert not pagerank.last_full_recompute_converged
    assert 1 <= pagerank.last_repair_iterations <= 24
    assert 0 < pagerank.last_residual_linf <= pagerank.last_residual_l1
    pagerank.recompute()
    assert pagerank.last_full_recompute_converged and pagerank.last_repaired_vertices == graph.vertex_count


def test_graph_changed_behind_the_analysis_is_picked_up_by_apply():
    graph, pagerank, model = make_pair(5, True, DIRECTED_EDGES)
    graph.add_edge(7, 0)  # vertices 5, 6 and 7 appear without the analysis knowing
    model.change_graph([("add", 7, 0)])
    assert len(pagerank.values) == 5
    pagerank.apply(make_batch([("add", 0, 2)]), 24, 1e-9, 2.0)
    model.apply([("add", 0, 2)], 24, 1e-9, 2.0)
    assert len(pagerank.values) == 8
    assert state(pagerank) == model_state(model)


# ---------------------------------------------------------------------------------------------------
# Seeded random batches against the step-by-step model


def check_statistics_table(pagerank, graph, outcome, local_iterations, fraction):
    n = graph.vertex_count
    values, repaired, iterations, l1, linf, converged = state(pagerank)
    assert len(values) == n
    if outcome == "empty":
        assert (repaired, iterations, l1, linf) == (0, 0, 0.0, 0.0)
    elif outcome == "fallback":
        assert repaired == n and 1 <= iterations <= 200
        assert converged == (linf <= 1e-12)
    else:
        assert repaired < PageRankModel.limit(fraction, n)
        assert not converged
        assert 1 <= iterations <= local_iterations if local_iterations else iterations == 0
        assert 0.0 <= linf <= l1


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize(
    "local_iterations, tol, fraction",
    [(24, 1e-9, 0.6), (64, 1e-10, 0.95), (3, 1e-6, 2.0), (0, 1e-9, 0.9), (200, 1e-14, 1.0)],
)
def test_random_batches_match_the_model_to_the_bit(directed, local_iterations, tol, fraction):
    rng = random.Random(hash((directed, local_iterations, fraction)) & 0xFFFF)
    graph, pagerank, model = make_pair(200, directed, lattice(200))
    outcomes = set()
    for step in range(25):
        size = rng.choice([0, 1, 1, 2, 3, 4])
        records = random_records(rng, model, size, grow=1 if step % 6 == 5 else 0)
        pagerank.apply(make_batch(records), local_iterations, tol, fraction)
        outcome = model.apply(records, local_iterations, tol, fraction)
        outcomes.add(outcome)
        assert state(pagerank) == model_state(model), f"step {step}: {records}"
        check_statistics_table(pagerank, graph, outcome, local_iterations, fraction)
    assert {"empty", "local"} <= outcomes


@pytest.mark.parametrize("directed", [False, True])
def test_random_batches_through_apply_validated_match_the_model(directed):
    rng = random.Random(17 if directed else 18)
    graph, pagerank, model = make_pair(120, directed, lattice(120))
    fallbacks = kept = 0
    for step in range(20):
        records = random_records(rng, model, rng.choice([0, 1, 2, 4]), grow=1 if step % 7 == 6 else 0)
        l1_tolerance = rng.choice([1e-6, 1e-3, 1e-12])
        sweeps, fraction = rng.choice([64, 5]), rng.choice([0.95, 2.0])
        record = pagerank.apply_validated(make_batch(records), sweeps, full_fallback_fraction=fraction,
                                          l1_tolerance=l1_tolerance)
        model.apply(records, sweeps, 1e-10, fraction)
        expected, reference = model.validate(l1_tolerance=l1_tolerance)
        if not expected["within_tolerance"]:
            model.install(reference)
            expected["fallback_applied"] = True
            fallbacks += 1
        else:
            kept += 1
        assert record_dict(record) == expected
        assert state(pagerank) == model_state(model)
    assert fallbacks > 0 and kept > 0


def test_errors_shrink_with_tol_on_graphs_without_dangling_vertices():
    # Undirected ring 0 - 1 - ... - 59 - 0 plus random chords; batches add and remove chords only, so
    # no vertex ever loses its last edge and nothing is dangling.
    rng = random.Random(5)
    n = 60
    ring = [(i, (i + 1) % n) for i in range(n)]
    ring_keys = {(min(u, v), max(u, v)) for u, v in ring}
    chords = [e for e in random_edges(rng, n, 40, self_loops=False) if (min(e), max(e)) not in ring_keys]
    batches = []
    for _ in range(8):
        records = []
        for _ in range(3):
            u, v = rng.sample(range(n), 2)
            if (min(u, v), max(u, v)) not in ring_keys:
                records.append((rng.choice(["add", "remove"]), u, v))
        batches.append(records)
    tolerances = [1e-4, 1e-6, 1e-8, 1e-10, 1e-12]
    errors = {tol: [] for tol in tolerances}
    for tol in tolerances:
        graph = make_graph(n, False, ring + chords)
        pagerank = kelvane.IncrementalPageRank(graph)
        for records in batches:
            pagerank.apply(make_batch(records), 1000, tol, 2.0)
            assert not pagerank.last_full_recompute_converged  # every batch repaired locally
            errors[tol].append(pagerank.validate_against_full().l1_error)
    for step in range(len(batches)):
        column = [errors[tol][step] for tol in tolerances]
        assert all(later <= earlier for earlier, later in zip(column, column[1:])), column
        assert column[0] > 10 * column[-1]
        assert column[-1] < 1e-10


# ---------------------------------------------------------------------------------------------------
# Validation


def test_validation_right_after_construction_is_exact():
    rng = random.Random(3)
    for directed in (False, True):
        for _ in range(5):
            n = rng.randrange(1, 80)
            graph = make_graph(n, directed, random_edges(rng, n, rng.randrange(0, 4 * n)))
            pagerank = kelvane.IncrementalPageRank(graph)
            record = pagerank.validate_against_full()
            assert record.l1_error == 0.0 and record.linf_error == 0.0
            assert record.within_tolerance and record.reference_converged and not record.fallback_applied
            assert record.reference_iterations == pagerank.last_repair_iterations
            assert record.local_residual_linf == record.reference_residual_linf == pagerank.last_residual_linf
            assert record.local_residual_l1 == record.reference_residual_l1 == pagerank.last_residual_l1


def test_vertices_added_behind_the_analysis_make_lengths_differ():
    graph, pagerank, _ = make_pair(5, True, DIRECTED_EDGES)
    graph.add_edge(5, 6)
    record = pagerank.validate_against_full()
    assert record.l1_error == math.inf and record.linf_error == math.inf
    assert record.reference_converged and not record.within_tolerance
    record = pagerank.apply_validated(kelvane.UpdateBatch())
    assert record.fallback_applied and not record.within_tolerance and record.l1_error == math.inf
    assert len(pagerank.values) == 7 and pagerank.values == fresh_solve(graph)
    assert pagerank.last_repaired_vertices == 7


def test_reference_without_iterations_fails_validation():
    graph, pagerank, _ = make_pair(5, True, DIRECTED_EDGES)
    record = pagerank.validate_against_full(reference_max_iterations=0)
    assert record.reference_iterations == 0 and not record.reference_converged
    assert not record.within_tolerance and not record.fallback_applied
    record = pagerank.apply_validated(kelvane.UpdateBatch(), reference_max_iterations=0)
    assert record.fallback_applied
    assert pagerank.values == [0.2] * 5
    assert not pagerank.last_full_recompute_converged
    assert (pagerank.last_repaired_vertices, pagerank.last_repair_iterations) == (5, 0)


def test_reference_solve_stops_at_500_iterations_by_default():
    cycle = [(i, (i + 1) % 200) for i in range(200)] + [(0, 100)]
    pagerank = kelvane.IncrementalPageRank(make_graph(200, True, cycle), 0.99999)
    record = pagerank.validate_against_full()
    assert record.reference_iterations == 500 and not record.reference_converged
    record = pagerank.apply_validated(kelvane.UpdateBatch())
    assert record.fallback_applied and pagerank.last_repair_iterations == 500
    assert not pagerank.last_full_recompute_converged
    assert pagerank.validate_against_full().l1_error == 0.0


def test_validation_changes_nothing_and_repeats_exactly():
    graph, pagerank, _ = make_pair(5, True, DIRECTED_EDGES)
    pagerank.apply(make_batch([("add", 0, 2)]))
    before, version = state(pagerank), graph.version
    first = record_dict(pagerank.validate_against_full(300, 1e-13, 1e-3, 1e-3))
    second = record_dict(pagerank.validate_against_full(300, 1e-13, 1e-3, 1e-3))
    assert first == second
    assert state(pagerank) == before and graph.version == version


@pytest.mark.parametrize("tolerance", [-1.0, math.nan])
def test_negative_or_nan_tolerances_always_fail(tolerance):
    _, pagerank, _ = make_pair(5, True, DIRECTED_EDGES)
    assert not pagerank.validate_against_full(l1_tolerance=tolerance).within_tolerance
    assert not pagerank.validate_against_full(linf_tolerance=tolerance).within_tolerance
    assert pagerank.validate_against_full(l1_tolerance=0.0, linf_tolerance=0.0).within_tolerance


def test_fallback_in_apply_validated_installs_the_reference():
    # A local repair leaves the untouched dangling vertex's share out, so the check fails.
    graph, pagerank, _ = make_pair(5, True, DIRECTED_EDGES)
    twin_graph, twin, _ = make_pair(5, True, DIRECTED_EDGES)
    batch = make_batch([("add", 0, 2)])
    record = pagerank.apply_validated(batch, reference_max_iterations=400, reference_tol=1e-13)
    twin.apply(batch, 64, 1e-10, 0.95)
    assert record.fallback_applied and not record.within_tolerance
    assert record.local_residual_l1 == twin.last_residual_l1
    assert record.local_residual_linf == twin.last_residual_linf
    assert record.l1_error == twin.validate_against_full(400, 1e-13).l1_error
    assert pagerank.last_repaired_vertices == graph.vertex_count
    assert pagerank.last_repair_iterations == record.reference_iterations
    assert pagerank.last_residual_linf == record.reference_residual_linf
    assert pagerank.last_full_recompute_converged == record.reference_converged
    after = pagerank.validate_against_full(400, 1e-13)
    assert after.l1_error == 0.0 and after.linf_error == 0.0
    assert twin_graph.version == graph.version


def test_apply_validated_within_tolerance_keeps_the_local_result():
    # Undirected cycle: no dangling vertex, so a tight local repair matches the reference closely.
    graph, pagerank, _ = make_pair(8, False, [(i, (i + 1) % 8) for i in range(8)])
    twin_graph, twin, _ = make_pair(8, False, [(i, (i + 1) % 8) for i in range(8)])
    batch = make_batch([("add", 0, 4)])
    record = pagerank.apply_validated(batch, 64, 1e-15, 2.0, l1_tolerance=1e-9)
    twin.apply(batch, 64, 1e-15, 2.0)
    assert record.within_tolerance and not record.fallback_applied
    assert 0.0 < record.l1_error <= 1e-9
    assert state(pagerank) == state(twin)
    assert not pagerank.last_full_recompute_converged


# ---------------------------------------------------------------------------------------------------
# Python surface


def twin_states(run):
    """Runs `run` on two identical graphs with analyses and returns both resulting states.

    On the 200-vertex lattice one added edge is repaired locally in exactly 24 sweeps, so the sweep
    count and tol change the outcome.
    """
    results = []
    for _ in range(2):
        graph = make_graph(200, True, lattice(200))
        pagerank = kelvane.IncrementalPageRank(graph)
        extra = run(len(results), pagerank)
        results.append((state(pagerank), extra))
    return results


@pytest.mark.parametrize(
    "implicit, explicit",
    [
        (lambda p: p.apply(make_batch([("add", 0, 5)])), lambda p: p.apply(make_batch([("add", 0, 5)]), 24, 1e-9, 0.6)),
        (lambda p: p.recompute(), lambda p: p.recompute(200, 1e-12)),
        (
            lambda p: record_dict(p.validate_against_full()),
            lambda p: record_dict(p.validate_against_full(500, 1e-12, 1e-6, 1e-7)),
        ),
        (
            lambda p: record_dict(p.apply_validated(make_batch([("add", 0, 5)]))),
            lambda p: record_dict(p.apply_validated(make_batch([("add", 0, 5)]), 64, 1e-10, 0.95, 500, 1e-12, 1e-6, 1e-7)),
        ),
        (
            lambda p: p.apply(make_batch([("add", 0, 5)])),
            lambda p: p.apply(
                batch=make_batch([("add", 0, 5)]), local_iterations=24, tol=1e-9, full_fallback_fraction=0.6
            ),
        ),
        (
            lambda p: record_dict(p.apply_validated(make_batch([("add", 0, 5)]))),
            lambda p: record_dict(
                p.apply_validated(
                    batch=make_batch([("add", 0, 5)]),
                    local_iterations=64,
                    local_tol=1e-10,
                    full_fallback_fraction=0.95,
                    reference_max_iterations=500,
                    reference_tol=1e-12,
                    l1_tolerance=1e-6,
                    linf_tolerance=1e-7,
                )
            ),
        ),
    ],
    ids=["apply", "recompute", "validate_against_full", "apply_validated", "apply by keyword", "apply_validated by keyword"],
)
def test_defaults_and_keywords(implicit, explicit):
    first, second = twin_states(lambda i, p: (implicit if i == 0 else explicit)(p))
    assert first == second


@pytest.mark.parametrize(
    "arguments",
    [(23, 1e-9, 0.6), (24, 1e-8, 0.6), (24, 1e-9, 0.35)],
    ids=["local_iterations", "tol", "full_fallback_fraction"],
)
def test_the_default_scenario_is_sensitive_to_each_apply_argument(arguments):
    implicit, changed = twin_states(
        lambda i, p: p.apply(make_batch([("add", 0, 5)])) if i == 0 else p.apply(make_batch([("add", 0, 5)]), *arguments)
    )
    assert implicit != changed


SIGNATURES = {
    "__init__": [("graph", None), ("damping", "0.85")],
    "apply": [("batch", None), ("local_iterations", "24"), ("tol", "1e-09"), ("full_fallback_fraction", "0.6")],
    "recompute": [("max_iterations", "200"), ("tol", "1e-12")],
    "validate_against_full": [
        ("reference_max_iterations", "500"),
        ("reference_tol", "1e-12"),
        ("l1_tolerance", "1e-06"),
        ("linf_tolerance", "1e-07"),
    ],
    "apply_validated": [
        ("batch", None),
        ("local_iterations", "64"),
        ("local_tol", "1e-10"),
        ("full_fallback_fraction", "0.95"),
        ("reference_max_iterations", "500"),
        ("reference_tol", "1e-12"),
        ("l1_tolerance", "1e-06"),
        ("linf_tolerance", "1e-07"),
    ],
}


@pytest.mark.parametrize("method", SIGNATURES)
def test_argument_names_and_defaults(method):
    first_line = getattr(kelvane.IncrementalPageRank, method).__doc__.splitlines()[0]
    parameters = first_line[first_line.index("(") + 1 : first_line.rindex(")")]
    found = []
    for part in re.split(r", (?=\w+: )", parameters)[1:]:
        name, _, rest = part.partition(": ")
        found.append((name, rest.split(" = ")[1] if " = " in rest else None))
    assert found == SIGNATURES[method]


def test_constructor_damping_defaults_to_085_and_solves_with_200_iterations_at_1e12():
    graph = make_graph(6, True, [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (1, 3)])
    implicit = kelvane.IncrementalPageRank(graph)
    explicit = kelvane.IncrementalPageRank(graph=graph, damping=0.85)
    assert state(implicit) == state(explicit)
    explicit.recompute(200, 1e-12)
    assert state(implicit) == state(explicit)
    other = kelvane.IncrementalPageRank(graph, 0.5)
    assert other.values != implicit.values
    # A long directed cycle with one chord mixes far too slowly for 200 iterations near damping 1.
    cycle = [(i, (i + 1) % 200) for i in range(200)] + [(0, 100)]
    slow = kelvane.IncrementalPageRank(make_graph(200, True, cycle), 0.99999)
    assert slow.last_repair_iterations == 200 and not slow.last_full_recompute_converged


def test_registration_order_and_members():
    names = list(vars(kelvane))
    ours = [n for n in names if n in ("UpdateBatch", "Graph", "PageRankValidation", "IncrementalPageRank", "WeightedUpdateBatch")]
    assert ours == ["UpdateBatch", "Graph", "PageRankValidation", "IncrementalPageRank", "WeightedUpdateBatch"]
    assert names.index("PageRankValidation") == names.index("Graph") + 1
    members = [n for n in vars(kelvane.IncrementalPageRank) if not n.startswith("_")]
    assert members == [
        "values",
        "apply",
        "recompute",
        "validate_against_full",
        "apply_validated",
        "last_repaired_vertices",
        "last_repair_iterations",
        "last_residual_l1",
        "last_residual_linf",
        "last_full_recompute_converged",
    ]
    assert [n for n in vars(kelvane.PageRankValidation) if not n.startswith("_")] == list(VALIDATION_FIELDS)


def test_validation_record_cannot_be_built_or_changed():
    with pytest.raises(TypeError) as error:
        kelvane.PageRankValidation()
    assert str(error.value) == "kelvane.PageRankValidation: No constructor defined!"
    record = kelvane.IncrementalPageRank(kelvane.Graph(2)).validate_against_full()
    for name in VALIDATION_FIELDS:
        with pytest.raises(AttributeError):
            setattr(record, name, 1)
    with pytest.raises(AttributeError):
        record.something = 1
    assert type(record.reference_iterations) is int
    assert type(record.l1_error) is float and type(record.within_tolerance) is bool


def test_results_and_properties():
    pagerank = kelvane.IncrementalPageRank(make_graph(3, False, [(0, 1)]))
    first, second = pagerank.values, pagerank.values
    assert first == second and first is not second
    first[0] = 42.0
    assert pagerank.values == second
    for name in ["values", "last_repaired_vertices", "last_repair_iterations", "last_residual_l1",
                 "last_residual_linf", "last_full_recompute_converged"]:
        with pytest.raises(AttributeError):
            setattr(pagerank, name, 0)
    with pytest.raises(AttributeError):
        pagerank.something = 1
    assert type(pagerank.last_repaired_vertices) is int and type(pagerank.last_full_recompute_converged) is bool


def test_analysis_keeps_its_graph_alive_and_changes_it():
    graph = make_graph(4, True, [(0, 1), (1, 2), (2, 3), (3, 0)])
    pagerank = kelvane.IncrementalPageRank(graph)
    del graph
    gc.collect()
    pagerank.apply(make_batch([("add", 0, 2)]))
    pagerank.recompute()
    assert len(pagerank.values) == 4


def test_apply_moves_the_graph_version_once_per_batch():
    graph = make_graph(4, True, [(0, 1), (1, 2), (2, 3), (3, 0)])
    pagerank = kelvane.IncrementalPageRank(graph)
    version = graph.version
    pagerank.apply(make_batch([("add", 0, 2), ("add", 1, 3)]))
    pagerank.apply_validated(make_batch([("remove", 0, 2)]))
    assert graph.version == version + 2
    assert graph.neighbors(0) == [1] and graph.neighbors(1) == [2, 3]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: kelvane.IncrementalPageRank(None), RuntimeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.UpdateBatch()), TypeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2), "0.85"), TypeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).apply(None), RuntimeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).apply(kelvane.Graph(2)), TypeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).apply(kelvane.UpdateBatch(), -1), TypeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).apply(kelvane.UpdateBatch(), 1.5), TypeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).recompute(2**64), TypeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).validate_against_full(None), TypeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).apply_validated(None), RuntimeError),
        (lambda: kelvane.IncrementalPageRank(kelvane.Graph(2)).apply_validated(), TypeError),
    ],
)
def test_bad_arguments_fail_cleanly(call, error):
    with pytest.raises(error):
        call()


def test_rejected_batch_leaves_graph_and_values_alone():
    graph = make_graph(4, True, [(0, 1), (1, 2), (2, 3), (3, 0)])
    pagerank = kelvane.IncrementalPageRank(graph)
    before, version = state(pagerank), graph.version
    with pytest.raises(RuntimeError):
        pagerank.apply(None)
    with pytest.raises(TypeError):
        pagerank.apply(make_batch([("add", 0, 2)]), "many")
    assert state(pagerank) == before and graph.version == version and graph.neighbors(0) == [1]
