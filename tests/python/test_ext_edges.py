"""kelvane_ext's graph exports and weighted importers: edges, to_scipy_csr and to_arrow_table against the
graph's own rows and SciPy's matrix of the edge list; every export rebuilt by the matching importer; the
weighted importers against graphs filled record by record."""

from __future__ import annotations

import re
import subprocess
import sys

import numpy as np
import pytest

import kelvane
import kelvane_ext as ke

sp = pytest.importorskip("scipy.sparse")
pa = pytest.importorskip("pyarrow")


def random_graph(seed: int, directed: bool, vertices: int = 60, rows: int = 400) -> kelvane.Graph:
    """Built from an array, then changed by batches with removals, a far id and a compaction."""
    rng = np.random.default_rng(seed)
    edges = rng.integers(0, vertices, (rows, 2))
    edges[rng.random(rows) < 0.15, 0] = 3  # a hub
    edges[: rows // 20, 1] = edges[: rows // 20, 0]  # self-loops
    graph = kelvane.from_numpy_edges(edges, directed=directed)
    removals = edges[rng.integers(0, rows, rows // 3)]
    graph.apply(ke.update_batch(removals[:, 0], removals[:, 1], kind=np.zeros(len(removals), dtype=np.uint8)))
    graph.compact()
    graph.apply(ke.update_batch([5, vertices + 40], [vertices + 40, 7]))  # growth to a far id
    graph.add_edge(1, 2)
    return graph


def rows_of(graph) -> list[list[int]]:
    return [graph.neighbors(u) for u in range(graph.vertex_count)]


def edge_list_of_rows(rows, directed):
    return sorted((u, v) for u, row in enumerate(rows) for v in row if directed or v >= u)


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(4))
def test_exports_of_a_graph_match_its_rows_and_rebuild_it(seed, directed):
    graph = random_graph(seed, directed)
    rows = rows_of(graph)
    n = graph.vertex_count
    u, v = ke.edges(graph)
    assert u.dtype == v.dtype == np.uint32
    assert list(zip(u.tolist(), v.tolist())) == edge_list_of_rows(rows, directed)

    csr = ke.to_scipy_csr(graph)
    assert isinstance(csr, sp.csr_array) and csr.shape == (n, n)
    both_u, both_v = (u, v) if directed else (np.concatenate([u, v[u != v]]), np.concatenate([v, u[u != v]]))
    scipy_own = sp.coo_array((np.ones(len(both_u), dtype=np.int64), (both_u, both_v)), shape=(n, n)).tocsr()
    assert (csr != scipy_own).nnz == 0
    assert csr.has_sorted_indices and csr.has_canonical_format
    assert [csr.indices[csr.indptr[x]:csr.indptr[x + 1]].tolist() for x in range(n)] == rows

    table = ke.to_arrow_table(graph)
    assert table.column_names == ["src", "dst"]
    for rebuilt in (kelvane.from_arrow_table(table, directed=directed),
                    kelvane.from_numpy_edges(np.column_stack([u, v]), directed=directed),
                    kelvane.from_scipy_csr(csr, directed=directed)):
        rebuilt_rows = rows_of(rebuilt)
        # An array names no trailing isolated vertex; the CSR shape does.
        assert rebuilt_rows == rows[: len(rebuilt_rows)] and not any(rows[len(rebuilt_rows):])
    assert kelvane.from_scipy_csr(csr, directed=directed).vertex_count == n


def random_weighted_rows(seed, rows, vertices):
    rng = np.random.default_rng(seed)
    edges = rng.integers(0, vertices, (rows, 2))
    edges[: rows // 10] = edges[rows // 10: 2 * (rows // 10)]  # repeats: the later weight wins
    edges[-5:, 1] = edges[-5:, 0]
    return edges, rng.integers(0, 2**63, rows, dtype=np.uint64)


def weighted_one_by_one(edges, weights, directed, vertices) -> kelvane.WeightedGraph:
    graph = kelvane.WeightedGraph(vertices, directed)
    for (a, b), w in zip(edges.tolist(), weights.tolist()):
        batch = kelvane.WeightedUpdateBatch()
        batch.add(a, b, w)
        graph.apply(batch)
    return graph


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_weighted_importers_match_records_applied_one_by_one_and_round_trip(seed, directed):
    edges, weights = random_weighted_rows(seed, 500, 70)
    expected = weighted_one_by_one(edges, weights, directed, 80)
    forms = {
        "uint32": (edges.astype(np.uint32), weights),
        "int64 list weights": (edges, weights.tolist()),
        "fortran": (np.asfortranarray(edges), pa.array(weights)),
    }
    for name, (e, w) in forms.items():
        graph = ke.weighted_from_numpy_edges(e, w, directed=directed, vertex_count=80)
        assert graph.vertex_count == 80 and graph.directed == directed, name
        assert rows_of(graph) == rows_of(expected), name
        assert graph.version == 1
    u, v, w = ke.edges(expected)
    assert w.dtype == np.uint64
    assert [(a, b, x) for a, row in enumerate(rows_of(expected)) for b, x in row if directed or b >= a] == \
        list(zip(u.tolist(), v.tolist(), w.tolist()))
    rebuilt = [
        ke.weighted_from_arrow_table(ke.to_arrow_table(expected), directed=directed, vertex_count=80),
        ke.weighted_from_scipy_csr(ke.to_scipy_csr(expected), directed=directed),
        ke.weighted_from_numpy_edges(np.column_stack([u, v]), w, directed=directed, vertex_count=80),
    ]
    for graph in rebuilt:
        assert rows_of(graph) == rows_of(expected)
    csr = ke.to_scipy_csr(expected)
    assert csr.dtype == np.uint64
    assert [list(zip(csr.indices[csr.indptr[x]:csr.indptr[x + 1]].tolist(),
                     csr.data[csr.indptr[x]:csr.indptr[x + 1]].tolist())) for x in range(80)] == rows_of(expected)


@pytest.mark.parametrize("directed", [False, True])
def test_weighted_csr_takes_entries_by_the_unweighted_rules(directed):
    # Row 0 repeats column 1 (the later value wins), row 2 holds an entry below the diagonal, which an
    # undirected graph ignores, and a diagonal entry, a self-loop.
    indptr = np.array([0, 3, 3, 5, 5])
    indices = np.array([1, 3, 1, 0, 2])
    data = np.array([4, 5, 6, 7, 8])
    csr = sp.csr_array((data, indices, indptr), shape=(4, 4))
    graph = ke.weighted_from_scipy_csr(csr, directed=directed, vertex_count=6)
    assert graph.vertex_count == 6
    reference = {}
    for t in range(4):
        for k in range(indptr[t], indptr[t + 1]):
            if directed or indices[k] >= t:
                reference[(t, int(indices[k]))] = int(data[k])
    expected = weighted_one_by_one(np.array(list(reference)), np.array(list(reference.values())), directed, 6)
    assert rows_of(graph) == rows_of(expected)
    assert ke.weighted_from_scipy_csr(sp.csr_array((4, 4))).vertex_count == 4


def test_empty_inputs_give_empty_graphs_of_the_asked_size():
    empty = ke.weighted_from_numpy_edges(np.zeros((0, 2), dtype=np.int64), [], vertex_count=3)
    assert (empty.vertex_count, empty.version) == (3, 0)
    assert [a.tolist() for a in ke.edges(empty)] == [[], [], []]
    assert ke.to_scipy_csr(kelvane.Graph(0)).shape == (0, 0)
    assert ke.to_arrow_table(kelvane.Graph(2)).num_rows == 0


NOT_AN_ID = "which is not a vertex id (an integer from 0 to 4294967295)"
TABLE = {"src": [0, 1], "dst": [1, 2], "weight": [3, 4]}

REFUSED_IMPORTS = [
    (ke.weighted_from_numpy_edges, ([0, 1], [1]), ValueError, "edge array must have shape (N, 2)"),
    (ke.weighted_from_numpy_edges, ([[0, 1, 2]], [1]), ValueError, "edge array must have shape (N, 2)"),
    (ke.weighted_from_numpy_edges, ([[0, 1], [2, -3]], [1, 1]), ValueError, f"edges element [1, 1] is -3, {NOT_AN_ID}"),
    (ke.weighted_from_numpy_edges, ([[0, 2**32]], [1]), OverflowError, "edges element [0, 1] is 4294967296"),
    (ke.weighted_from_numpy_edges, ([[0, 1.0]], [1]), TypeError, "edges holds float64 values"),
    (ke.weighted_from_numpy_edges, ([[0, 1]], [1, 2]), ValueError,
     "weights has 2 elements and the edge array's rows has 1"),
    (ke.weighted_from_numpy_edges, ([[0, 1]], [-1]), ValueError, "weights element 0 is -1, which is not a weight"),
    (ke.weighted_from_numpy_edges, ([[0, 1]], [0.5]), ValueError, "weights element 0 is 0.5, which is not a weight"),
    (ke.weighted_from_numpy_edges, ([[0, 1]], [1], False, 2**32 + 1), ValueError, "exceeds 4294967296"),
    (ke.weighted_from_scipy_csr, (object(),), ValueError,
     "expected a SciPy CSR-like object with indptr, indices, data, and shape"),
    (ke.weighted_from_scipy_csr, (sp.csr_array(np.ones((2, 3))),), ValueError, "CSR graph matrix must be square"),
    (ke.weighted_from_scipy_csr, (sp.csr_array(np.array([[0, -1], [0, 0]])),), ValueError,
     "data element 0 is -1, which is not a weight"),
    (ke.weighted_from_scipy_csr, (sp.csr_array(np.array([[0, 0.5], [0, 0]])),), ValueError,
     "data element 0 is 0.5, which is not a weight"),
    (ke.weighted_from_scipy_csr, (sp.csr_array((np.array([1, 1]), np.array([0, 2]), np.array([0, 2, 2])),
                                                shape=(2, 2), copy=False),), ValueError,
     "CSR contains out-of-range vertex id"),
    (ke.weighted_from_arrow_table, ([1, 2],), ValueError, "expected an Arrow-like table exposing column(name)"),
    (ke.weighted_from_arrow_table, (pa.table({**TABLE, "dst": [1, None]}),), ValueError, "dst element 1 is null"),
    (ke.weighted_from_arrow_table, (pa.table({**TABLE, "weight": [3, -4]}),), ValueError,
     "weight element 1 is -4, which is not a weight"),
    (ke.weighted_from_arrow_table, (pa.table({**TABLE, "src": [0.0, 1.0]}),), TypeError, "src holds float64 values"),
    (ke.weighted_from_arrow_table, (pa.table(TABLE), "src", "dst", "w"), KeyError, 'Field "w" does not exist'),
]


@pytest.mark.parametrize("function, arguments, error, message", REFUSED_IMPORTS)
def test_refused_imports(function, arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        function(*arguments)


def test_weighted_csr_rejects_mismatched_data():
    class Matrix:
        shape = (2, 2)
        indptr = np.array([0, 1, 1])
        indices = np.array([1])
        data = np.array([1, 2])
    with pytest.raises(ValueError, match="CSR data has 2 elements and indices has 1"):
        ke.weighted_from_scipy_csr(Matrix())


@pytest.mark.parametrize("function", [ke.edges, ke.to_scipy_csr, ke.to_arrow_table])
@pytest.mark.parametrize("wrong", [None, 1, kelvane.UpdateBatch()])
def test_exports_refuse_other_objects(function, wrong):
    with pytest.raises(TypeError, match="takes a kelvane.Graph or a kelvane.WeightedGraph"):
        function(wrong)


@pytest.mark.parametrize("function, package", [("to_scipy_csr", "scipy.sparse"), ("to_arrow_table", "pyarrow")])
def test_a_missing_optional_package_is_named(function, package):
    code = (f"import sys; sys.modules[{package!r}] = None\n"
            "import kelvane, kelvane_ext\n"
            "try:\n"
            f"    kelvane_ext.{function}(kelvane.Graph(2))\n"
            "except ImportError as error:\n"
            "    print(error)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert result.stdout.strip() == f"{function}() needs {package}, which cannot be imported"
