"""Bulk import: from_numpy_edges, from_scipy_csr, from_arrow_columns and from_arrow_table.

Every imported graph is compared with a graph built edge by edge through add_edge and with the rows
that plain Python sets give for the same pairs.
"""

import tracemalloc
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse as sp

import kelvane
from reference import adjacency, adjacency_of_pairs, graph_edge_by_edge

SHAPE = "edge array must have shape (N, 2)"
PRESENCE = "expected a SciPy CSR-like object with indptr, indices, and shape"
SQUARE = "CSR graph matrix must be square"
NEGATIVE = "CSR graph matrix shape must not be negative"
INDPTR_LENGTH = "invalid CSR indptr length"
OFFSETS = "invalid CSR offsets"
OUT_OF_RANGE = "CSR contains out-of-range vertex id"
COLUMN = "expected an Arrow-like column exposing to_numpy()"
TABLE = "expected an Arrow-like table exposing column(name)"
EQUAL_LENGTH = "Arrow source and destination columns must have equal length"
SOURCE = "Arrow source column"
DESTINATION = "Arrow destination column"
NOT_AN_ARRAY = "to_numpy() of an Arrow-like column returned nothing NumPy can make an array of"


def dimensions(ndim):
    return f"array has incorrect number of dimensions: {ndim}; expected 1"


def not_an_id(what, index, value):
    return f"{what} element {index} is {value}, which is not a vertex id (an integer from 0 to 4294967295)"


def numpy_cast_error(array):
    """NumPy's own message for a failed cast to vertex ids, which an importer passes on as it stands;
    its wording follows the NumPy release."""
    try:
        array.astype(np.uint32)
    except ValueError as error:
        return str(error)
    raise AssertionError(f"{array!r} casts to uint32")


def raises_exactly(kind, message, function, *args, **kwargs):
    with pytest.raises(kind) as caught:
        function(*args, **kwargs)
    assert type(caught.value) is kind
    assert str(caught.value) == message
    return caught.value


class Expected:
    """What importing `pairs` must give: the graph built edge by edge, checked against Python sets."""

    def __init__(self, pairs, directed, vertex_count=None):
        pairs = [(int(u), int(v)) for u, v in pairs]
        if vertex_count is None:
            vertex_count = 1 + max((max(pair) for pair in pairs), default=-1)
        reference = graph_edge_by_edge(pairs, directed, vertex_count)
        assert reference.vertex_count == vertex_count
        self.rows = adjacency(reference)
        assert self.rows == adjacency_of_pairs(pairs, vertex_count, directed)
        self.vertex_count = vertex_count
        self.version = 1 if pairs else 0

    def check(self, graph):
        assert graph.vertex_count == self.vertex_count
        assert adjacency(graph) == self.rows
        assert graph.version == self.version


def random_pairs(seed, rows, vertices):
    """Random edges with self-loops and repeated rows among them."""
    rng = np.random.default_rng(seed)
    pairs = rng.integers(0, vertices, size=(rows, 2))
    if rows > 4:
        pairs[: rows // 10, 1] = pairs[: rows // 10, 0]
        pairs[-(rows // 10) :] = pairs[: rows // 10]
    return pairs


class Attributes:
    """A duck-typed stand-in holding exactly the attributes it is given."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class FailingLookup:
    """An object whose lookup of any public attribute itself fails."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError(f"lookup of {name} failed")


def numpy_allocation_peak(function, *args):
    """Peak bytes that NumPy (traced by tracemalloc) allocates while `function` runs."""
    tracemalloc.start()
    try:
        function(*args)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_registration_order():
    names = [name for name in vars(kelvane) if name.startswith("from_")]
    assert names == ["from_numpy_edges", "from_scipy_csr", "from_arrow_columns", "from_arrow_table"]
    order = list(vars(kelvane))
    assert order.index("WeightedUpdateBatch") < order.index("from_numpy_edges")


# --- from_numpy_edges ------------------------------------------------------------------------------


def uint32_layouts(pairs):
    """The same edges in several uint32 layouts: C order, Fortran order, strided and reversed views."""
    edges = np.ascontiguousarray(pairs, dtype=np.uint32)
    wide = np.zeros((len(edges), 5), dtype=np.uint32)
    wide[:, 1] = edges[:, 0]
    wide[:, 3] = edges[:, 1]
    spaced = np.zeros((2 * len(edges), 2), dtype=np.uint32)
    spaced[::2] = edges
    return {
        "c": edges,
        "fortran": np.asfortranarray(edges),
        "column view": wide[:, 1::2],
        "row view": spaced[::2],
        "negative strides": edges[::-1].copy()[::-1],
        "read-only": np.frombuffer(edges.tobytes(), dtype=np.uint32).reshape(-1, 2),
    }


def converted_forms(pairs):
    """The same edges in forms that need a conversion: other dtypes, byte orders and Python lists."""
    return {
        "list of pairs": pairs.tolist(),
        "list of tuples": [tuple(row) for row in pairs.tolist()],
        "int64": pairs.astype(np.int64),
        "int64 fortran": np.asfortranarray(pairs.astype(np.int64)),
        "int32 strided": np.repeat(pairs.astype(np.int32), 2, axis=0)[::2],
        "uint16": pairs.astype(np.uint16),
        "uint64": pairs.astype(np.uint64),
        "big-endian int64": pairs.astype(">i8"),
        "big-endian uint32": pairs.astype(">u4"),
        "float64": pairs.astype(np.float64),
        "float32": pairs.astype(np.float32),
        "float16": pairs.astype(np.float16),
        "longdouble": pairs.astype(np.longdouble),
        "object ints": pairs.astype(object),
    }


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed, rows, vertices", [(1, 1, 3), (2, 40, 12), (3, 700, 90), (4, 3000, 1500)])
def test_numpy_edges_match_a_graph_built_edge_by_edge(seed, rows, vertices, directed):
    pairs = random_pairs(seed, rows, vertices)
    expected = Expected(pairs, directed)
    for edges in {**uint32_layouts(pairs), **converted_forms(pairs)}.values():
        expected.check(kelvane.from_numpy_edges(edges, directed))


@pytest.mark.parametrize(
    "edges, directed, vertex_count, rows",
    [
        (np.zeros((0, 2), dtype=np.uint32), False, 0, []),
        (np.zeros((0, 2)), True, 0, []),
        ([[0, 5]], False, 6, [[5], [], [], [], [], [0]]),
        ([[2, 2]], False, 3, [[], [], [2]]),
        ([[1, 2], [2, 1], [1, 2], [0, 0], [0, 0]], False, 3, [[0], [2], [1]]),
        ([[1, 2], [2, 1], [1, 2]], True, 3, [[], [2], [1]]),
        ([[0, 1]], True, 2, [[1], []]),
        ([[True, False]], False, 2, [[1], [0]]),
    ],
)
def test_numpy_edges_small_cases(edges, directed, vertex_count, rows):
    graph = kelvane.from_numpy_edges(edges, directed=directed)
    assert graph.vertex_count == vertex_count
    assert adjacency(graph) == rows
    assert graph.version == (1 if len(edges) else 0)


def test_numpy_edges_takes_keywords_and_defaults_to_undirected():
    assert adjacency(kelvane.from_numpy_edges(edges=[[0, 1]])) == [[1], [0]]
    assert adjacency(kelvane.from_numpy_edges(edges=[[0, 1]], directed=True)) == [[1], []]
    assert adjacency(kelvane.from_numpy_edges([[0, 1]], None)) == [[1], [0]]


@pytest.mark.parametrize(
    "edges",
    [
        np.arange(4, dtype=np.uint32),
        np.zeros((3, 3), dtype=np.uint32),
        np.zeros((3, 1), dtype=np.uint32),
        np.zeros((0, 3), dtype=np.int64),
        np.zeros((2, 2, 2), dtype=np.uint32),
        np.uint32(7),
        [],
        [1, 2],
        # The shape is judged before the values: these hold non-ids as well.
        np.array([-1.5, 2.0]),
        np.array([[-1, 0, 1]]),
    ],
)
def test_numpy_edges_refuses_other_shapes(edges):
    raises_exactly(ValueError, SHAPE, kelvane.from_numpy_edges, edges)


@pytest.mark.parametrize(
    "arguments",
    [
        (None,),
        ([[0, 1], [2]],),
        ([["a", "b"]],),
        (np.array([[0, -1]], dtype=object),),
        (np.array([[0, None]], dtype=object),),
        ([[0, 1]], "yes"),
        ([[0, 1]], [True]),
    ],
)
def test_numpy_edges_conversion_failures_are_type_errors(arguments):
    with pytest.raises(TypeError) as caught:
        kelvane.from_numpy_edges(*arguments)
    assert str(caught.value).startswith(
        "from_numpy_edges(): incompatible function arguments. The following argument types are supported:"
    )


@pytest.mark.parametrize(
    "edges, index, value",
    [
        ([[0, -1]], "[0, 1]", "-1"),
        (np.array([[4294967296, 0]]), "[0, 0]", "4294967296"),
        (np.array([[0, 1], [2**63, 1]], dtype=np.uint64), "[1, 0]", "9223372036854775808"),
        (np.array([[0, -1]], dtype=np.int8), "[0, 1]", "-1"),
        (np.array([[0, -2]], dtype=">i2"), "[0, 1]", "-2"),
        ([[0, 2.7]], "[0, 1]", "2.7"),
        ([[0, 1], [3, -0.5]], "[1, 1]", "-0.5"),
        (np.array([[np.nan, 1.0]]), "[0, 0]", "nan"),
        (np.array([[0.0, np.inf]]), "[0, 1]", "inf"),
        (np.array([[0.0, -np.inf]]), "[0, 1]", "-inf"),
        (np.array([[0.0, 4294967296.0]]), "[0, 1]", "4294967296"),
        (np.array([[0, 2.5]], dtype=np.float32), "[0, 1]", "2.5"),
        (np.array([[0, 4294967296.0]], dtype=np.float32), "[0, 1]", "4294967296"),
        (np.array([[0, 2.5]], dtype=np.float16), "[0, 1]", "2.5"),
        (np.array([[0, 2.5]], dtype=np.longdouble), "[0, 1]", "2.5"),
        (np.array([[0, 1 + 2j]]), "[0, 1]", "(1+2j)"),
        (np.array([[0, Fraction(5, 2)]], dtype=object), "[0, 1]", "Fraction(5, 2)"),
        (np.array([["0", "05"]]), "[0, 1]", "'05'"),
        # The first offending element in row order, whatever the memory layout.
        (np.array([[0, 1], [2, -3], [-4, 0]]), "[1, 1]", "-3"),
        (np.asfortranarray([[0, 1], [-2, 3], [4, -5]]), "[1, 0]", "-2"),
        (np.repeat(np.array([[0.0, 1.0], [1.5, 2.0]]), 2, axis=0)[1::2], "[1, 0]", "1.5"),
    ],
)
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_numpy_edges_refuses_values_that_are_not_vertex_ids(edges, index, value):
    raises_exactly(ValueError, not_an_id("edge array", index, value), kelvane.from_numpy_edges, edges)


@pytest.mark.parametrize(
    "edges, rows",
    [
        (np.array([[0.0, 2.0], [-0.0, 1.0]]), [[1, 2], [0], [0]]),
        (np.array([[3, 1]], dtype=np.int8), [[], [3], [], [1]]),
        (np.array([[2, 0]], dtype=np.float16), [[2], [], [0]]),
        (np.array([[0, 2]], dtype=np.uint64), [[2], [], [0]]),
        (np.array([[0, Decimal(2)]], dtype=object), [[2], [], [0]]),
        (np.array([[0, 2 + 0j]]), [[2], [], [0]]),
        (np.array([["0", "2"]]), [[2], [], [0]]),
    ],
)
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_numpy_edges_accepts_values_that_are_exactly_vertex_ids(edges, rows):
    assert adjacency(kelvane.from_numpy_edges(edges)) == rows


def test_numpy_edges_reads_c_contiguous_uint32_in_place():
    pairs = random_pairs(5, 20000, 5000)
    edges = np.ascontiguousarray(pairs, dtype=np.uint32)
    edges.flags.writeable = False
    assert numpy_allocation_peak(kelvane.from_numpy_edges, edges) < edges.nbytes // 8
    # Any other layout or dtype costs a converted uint32 copy, which the same measure sees.
    assert numpy_allocation_peak(kelvane.from_numpy_edges, np.asfortranarray(edges)) >= edges.nbytes
    assert numpy_allocation_peak(kelvane.from_numpy_edges, pairs.astype(np.int64)) >= edges.nbytes


# --- from_scipy_csr --------------------------------------------------------------------------------


def raw_csr(seed, n, entries_per_row):
    """indptr, indices and data with unsorted and repeated indices within rows and explicit zeros."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, entries_per_row + 1, size=n)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = rng.integers(0, n, size=indptr[-1])
    repeat = rng.random(indptr[-1]) < 0.1
    indices[1:][repeat[1:]] = indices[:-1][repeat[1:]]
    data = rng.integers(0, 3, size=indptr[-1]).astype(np.float64)
    return indptr, indices, data


def coo_pairs(matrix, directed):
    coo = sp.coo_array(matrix.tocoo())
    rows, columns = coo.coords
    return [(r, c) for r, c in zip(rows.tolist(), columns.tolist()) if directed or c >= r]


def csr_matrices(seed, n):
    indptr, indices, data = raw_csr(seed, n, 6)
    raw = sp.csr_array((data, indices, indptr), shape=(n, n))
    upper = sp.random_array((n, n), density=0.08, rng=seed, format="csr")
    symmetric = sp.csr_array(upper + upper.T)
    symmetric.data[::3] = 0.0
    return {
        "csr_array raw": raw,
        "csr_matrix raw": sp.csr_matrix((data, indices, indptr), shape=(n, n)),
        "csr_array symmetric with explicit zeros": symmetric,
        "csr_matrix symmetric": sp.csr_matrix(symmetric),
        "csr_array canonical": sp.csr_array(raw.toarray()),
        "int32 lists": Attributes(indptr=indptr.astype(np.int32).tolist(), indices=indices.tolist(), shape=[n, n]),
        "uint64 arrays": Attributes(indptr=indptr.astype(np.uint64), indices=indices.astype(np.uint64), shape=(n, n)),
        "strided views": Attributes(
            indptr=np.repeat(indptr, 2)[::2], indices=np.repeat(indices, 3)[1::3], shape=(n, n)
        ),
    }


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed, n", [(11, 1), (12, 7), (13, 60), (14, 400)])
def test_scipy_csr_matches_a_graph_built_edge_by_edge(seed, n, directed):
    matrices = csr_matrices(seed, n)
    if n >= 60:
        assert not matrices["csr_array raw"].has_canonical_format
        assert (matrices["csr_array symmetric with explicit zeros"].data == 0).any()
    for matrix in matrices.values():
        if isinstance(matrix, Attributes):
            indptr, indices = np.asarray(matrix.indptr), np.asarray(matrix.indices)
            matrix_for_pairs = sp.csr_array((np.ones(len(indices)), indices, indptr), shape=(n, n))
        else:
            matrix_for_pairs = matrix
        Expected(coo_pairs(matrix_for_pairs, directed), directed, vertex_count=n).check(
            kelvane.from_scipy_csr(matrix, directed)
        )


# A 3 x 3 picture of the small cases, rows are sources:
#   symmetric 0-1:   . x .      below diagonal only:   . . .      diagonal:   . . .
#                    x . .                             x . .                  . . .
#                    . . .                             . . .                  . . x
@pytest.mark.parametrize(
    "indptr, indices, undirected_rows, directed_rows",
    [
        ([0, 0, 0, 0], [], [[], [], []], [[], [], []]),
        ([0, 1, 2, 2], [1, 0], [[1], [0], []], [[1], [0], []]),
        ([0, 0, 1, 1], [0], [[], [], []], [[], [0], []]),
        ([0, 0, 0, 1], [2], [[], [], [2]], [[], [], [2]]),
        ([1, 1, 1, 1], [0, 1, 2], [[], [], []], [[], [], []]),
        # Offsets need not start at 0 nor reach the end of indices.
        ([1, 2, 4, 4], [9, 0, 2, 1, -9], [[0], [1, 2], [1]], [[0], [1, 2], []]),
        ([0, 3, 3, 3], [2, 2, 2], [[2], [], [0]], [[2], [], []]),
    ],
)
def test_scipy_csr_small_cases(indptr, indices, undirected_rows, directed_rows):
    for directed, rows in [(False, undirected_rows), (True, directed_rows)]:
        graph = kelvane.from_scipy_csr(Attributes(indptr=indptr, indices=indices, shape=(3, 3)), directed=directed)
        assert graph.vertex_count == 3
        assert adjacency(graph) == rows
        collected = sum(1 for t in range(3) for k in range(indptr[t], indptr[t + 1]) if directed or indices[k] >= t)
        assert graph.version == (1 if collected else 0)


def test_scipy_csr_reads_only_indptr_indices_and_shape():
    matrix = sp.csr_array((np.zeros(2), np.array([1, 0]), np.array([0, 1, 2])), shape=(2, 2))
    assert matrix.nnz == 2 and not matrix.data.any()
    assert adjacency(kelvane.from_scipy_csr(matrix)) == [[1], [0]]
    empty = kelvane.from_scipy_csr(Attributes(indptr=np.array([0]), indices=np.array([]), shape=np.array([0, 0])))
    assert (empty.vertex_count, empty.version) == (0, 0)
    single = kelvane.from_scipy_csr(csr=Attributes(indptr=[0, 0], indices=[], shape=[1, 1]), directed=True)
    assert (single.vertex_count, single.version) == (1, 0)


class ShapeRaises:
    indptr = [0]
    indices = []

    @property
    def shape(self):
        raise KeyError("shape unavailable")


@pytest.mark.parametrize(
    "csr, kind, message",
    [
        (None, ValueError, PRESENCE),
        (Attributes(indptr=[0], shape=(0, 0)), ValueError, PRESENCE),
        (Attributes(indices=[], shape=(0, 0)), ValueError, PRESENCE),
        (Attributes(indptr=[0], indices=[]), ValueError, PRESENCE),
        # Presence comes first, whatever else is wrong.
        (Attributes(indptr=[[0]], shape=(3, 4)), ValueError, PRESENCE),
        (FailingLookup(), RuntimeError, "lookup of indptr failed"),
        (ShapeRaises(), KeyError, "'shape unavailable'"),
        (Attributes(indptr=[0], indices=[], shape=5), TypeError, "'int' object is not iterable"),
        (Attributes(indptr=[0, 0], indices=[], shape=(3, 4)), ValueError, SQUARE),
        (Attributes(indptr=[0, 0], indices=[], shape=(3,)), ValueError, SQUARE),
        (Attributes(indptr=[0, 0], indices=[], shape=(1, 1, 1)), ValueError, SQUARE),
        # The item count is judged before the items are read as integers.
        (Attributes(indptr=[0, 0], indices=[], shape=(1.0, 1, 1)), ValueError, SQUARE),
        # The shape comes before indptr and indices are converted.
        (Attributes(indptr="not numbers", indices=[[0], [1, 2]], shape=(2, 3)), ValueError, SQUARE),
        (Attributes(indptr=[], indices=[], shape=(-1, -1)), ValueError, NEGATIVE),
        (Attributes(indptr=[0, 0], indices=[[0]], shape=(-2, -2)), ValueError, NEGATIVE),
        (Attributes(indptr=[0], indices=[], shape=(0, -1)), ValueError, SQUARE),
        (Attributes(indptr=[[0, 0]], indices=[[[0]]], shape=(1, 1)), ValueError, dimensions(2)),
        (Attributes(indptr=[0, 0], indices=[[[0]]], shape=(1, 1)), ValueError, dimensions(3)),
        (Attributes(indptr=0, indices=[0], shape=(1, 1)), ValueError, dimensions(0)),
        # Dimensions come before the indptr length.
        (Attributes(indptr=[0], indices=[[0]], shape=(1, 1)), ValueError, dimensions(2)),
        (Attributes(indptr=[], indices=[], shape=(0, 0)), ValueError, INDPTR_LENGTH),
        (Attributes(indptr=[0, 0, 0], indices=[], shape=(1, 1)), ValueError, INDPTR_LENGTH),
        (Attributes(indptr=[0, 2, 1, 3], indices=[0, 1, 2], shape=(3, 3)), ValueError, OFFSETS),
        (Attributes(indptr=[-1, 0, 0, 0], indices=[0], shape=(3, 3)), ValueError, OFFSETS),
        (Attributes(indptr=[0, 0, 0, 2], indices=[0], shape=(3, 3)), ValueError, OFFSETS),
        (Attributes(indptr=[0, 1, 1, 1], indices=[3], shape=(3, 3)), ValueError, OUT_OF_RANGE),
        (Attributes(indptr=[0, 0, 0, 1], indices=[-1], shape=(3, 3)), ValueError, OUT_OF_RANGE),
        (Attributes(indptr=[0, 0, 0, 1], indices=np.array([2**63], np.uint64), shape=(3, 3)), ValueError, OUT_OF_RANGE),
        (Attributes(indptr=[0, 0, 0, 1], indices=[2**63], shape=(3, 3)), OverflowError, None),
        # Rows are checked in order: the first bad row decides.
        (Attributes(indptr=[0, 1, 0, 0], indices=[5], shape=(3, 3)), ValueError, OUT_OF_RANGE),
        (Attributes(indptr=[0, 2, 1, 2], indices=[0, 0, 7], shape=(3, 3)), ValueError, OFFSETS),
        (Attributes(indptr=[0, 1, 2, 3], indices=[1, 3, -1], shape=(3, 3)), ValueError, OUT_OF_RANGE),
    ],
)
@pytest.mark.parametrize("directed", [False, True])
def test_scipy_csr_failures_in_their_order(csr, kind, message, directed):
    with pytest.raises(kind) as caught:
        kelvane.from_scipy_csr(csr, directed)
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message


def test_scipy_csr_shape_items_must_be_integers():
    for shape in [(3.0, 3.0), (3, 3.0), ("3", 3)]:
        with pytest.raises(RuntimeError):
            kelvane.from_scipy_csr(Attributes(indptr=[0, 0, 0, 0], indices=[], shape=shape))
    graph = kelvane.from_scipy_csr(Attributes(indptr=[0, 0, 0, 0], indices=[], shape=(np.int64(3), True + 2)))
    assert graph.vertex_count == 3


def test_scipy_csr_conversion_errors_come_from_numpy_in_order():
    with pytest.raises(ValueError) as indptr_error:
        np.asarray([[0], [1, 2]])
    with pytest.raises(ValueError) as caught:
        kelvane.from_scipy_csr(Attributes(indptr=[[0], [1, 2]], indices=[[0], [1, 2, 3]], shape=(1, 1)))
    assert str(caught.value) == str(indptr_error.value)
    with pytest.raises(ValueError) as caught:
        kelvane.from_scipy_csr(Attributes(indptr=[0, 1], indices=[[0], [1, 2, 3]], shape=(1, 1)))
    assert "inhomogeneous" in str(caught.value)
    # Conversion of both arrays precedes the dimension checks.
    with pytest.raises(ValueError) as caught:
        kelvane.from_scipy_csr(Attributes(indptr=[[0, 0]], indices=[[0], [1, 2]], shape=(1, 1)))
    assert "inhomogeneous" in str(caught.value)


@pytest.mark.parametrize("directed", [False, True])
def test_large_imports_match_a_graph_built_edge_by_edge(directed):
    # Enough edges for the graph's net-change application of the batch and its folds afterwards.
    vertices = 3000
    pairs = random_pairs(31, 80000, vertices)
    expected = Expected(pairs, directed)
    expected.check(kelvane.from_numpy_edges(pairs.astype(np.uint32), directed))
    expected.check(kelvane.from_numpy_edges(pairs, directed))
    expected.check(kelvane.from_arrow_columns(pa.array(pairs[:, 0]), pa.array(pairs[:, 1], pa.uint32()), directed))
    matrix = sp.csr_array((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(vertices, vertices))
    expected_csr = Expected(coo_pairs(matrix, directed), directed, vertex_count=vertices)
    expected_csr.check(kelvane.from_scipy_csr(matrix, directed))


# --- from_arrow_columns and from_arrow_table -------------------------------------------------------


def arrow_forms(pairs):
    source = pairs[:, 0]
    destination = pairs[:, 1]
    thirds = [slice(0, len(pairs) // 3), slice(len(pairs) // 3, 2 * len(pairs) // 3), slice(2 * len(pairs) // 3, None)]
    padded_source = pa.array(np.concatenate([[7, 7], source]).astype(np.uint32)).slice(2)
    padded_destination = pa.array(np.concatenate([[9], destination]).astype(np.uint32)).slice(1)
    return {
        "uint32 arrays": (pa.array(source.astype(np.uint32)), pa.array(destination.astype(np.uint32))),
        "int64 arrays": (pa.array(source.astype(np.int64)), pa.array(destination.astype(np.int64))),
        "uint16 and int32": (pa.array(source.astype(np.uint16)), pa.array(destination.astype(np.int32))),
        "float64 arrays": (pa.array(source.astype(np.float64)), pa.array(destination.astype(np.float64))),
        "sliced arrays": (padded_source, padded_destination),
        "chunked arrays": (
            pa.chunked_array([pa.array(source[part].astype(np.uint32)) for part in thirds], type=pa.uint32()),
            pa.chunked_array([pa.array(destination[part]) for part in thirds], type=pa.int64()),
        ),
        "table columns": tuple(pa.table({"s": source.astype(np.uint32), "d": destination}).columns),
    }


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed, rows, vertices", [(21, 1, 2), (22, 30, 10), (23, 900, 300), (24, 3000, 2000)])
def test_arrow_columns_match_a_graph_built_edge_by_edge(seed, rows, vertices, directed):
    pairs = random_pairs(seed, rows, vertices)
    expected = Expected(pairs, directed)
    for source, destination in arrow_forms(pairs).values():
        expected.check(kelvane.from_arrow_columns(source, destination, directed))
    table = pa.table({"src": pairs[:, 0].astype(np.uint32), "dst": pairs[:, 1], "a": pairs[:, 1], "b": pairs[:, 0]})
    expected.check(kelvane.from_arrow_table(table, directed=directed))
    reversed_expected = Expected(pairs[:, ::-1], directed)
    reversed_expected.check(kelvane.from_arrow_table(table, "a", "b", directed))
    reversed_expected.check(kelvane.from_arrow_table(table=table, src=b"a", dst=bytearray(b"b"), directed=directed))


def test_arrow_small_cases():
    empty = kelvane.from_arrow_columns(pa.array([], pa.uint32()), pa.array([], pa.int64()))
    assert (empty.vertex_count, empty.version) == (0, 0)
    graph = kelvane.from_arrow_columns(src=pa.array([0, 1]), dst=pa.array([1, 7]))
    assert graph.vertex_count == 8 and graph.version == 1
    assert adjacency(graph) == [[1], [0, 7], [], [], [], [], [], [1]]
    table = pa.table({"src": [0, 3], "dst": [1, 3], "x": [2, 2], "y": [0, 1]})
    assert adjacency(kelvane.from_arrow_table(table)) == [[1], [0], [], [3]]
    assert adjacency(kelvane.from_arrow_table(table, src="x", dst="y", directed=True)) == [[], [], [0, 1]]


class Column:
    """An Arrow-like column that records how to_numpy is called."""

    def __init__(self, values):
        self.values = values
        self.calls = []

    def to_numpy(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.values


class Table:
    """An Arrow-like table that records how column is called."""

    def __init__(self, **columns):
        self.columns = columns
        self.calls = []

    def column(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.columns[args[0]]


def test_arrow_calls_to_numpy_and_column_exactly_so():
    source, destination = Column([0, 1]), Column(np.array([1, 2], dtype=np.int64))
    table = Table(a=source, b=destination)
    graph = kelvane.from_arrow_table(table, b"a", "b", True)
    assert adjacency(graph) == [[1], [2], []]
    assert table.calls == [(("a",), {}), (("b",), {})]
    assert all(type(args[0]) is str for args, _ in table.calls)
    assert source.calls == destination.calls == [((), {"zero_copy_only": False})]


class Raises:
    def __init__(self, error):
        self.error = error

    def to_numpy(self, **kwargs):
        raise self.error

    def column(self, name):
        raise self.error


@pytest.mark.parametrize(
    "src, dst, kind, message",
    [
        ([0, 1], pa.array([1, 2]), ValueError, COLUMN),
        (pa.array([0, 1]), np.array([1, 2]), ValueError, COLUMN),
        (None, None, ValueError, COLUMN),
        (FailingLookup(), pa.array([1]), RuntimeError, "lookup of to_numpy failed"),
        # Each column is converted before the next is looked at.
        (Raises(OSError("source broke")), [1], OSError, "source broke"),
        (Column([[0], [1, 2]]), [1], ValueError, NOT_AN_ARRAY),
        (Column(np.array([["a"]])), [1], ValueError, numpy_cast_error(np.array([["a"]]))),
        (pa.array([0, 1]), Raises(LookupError("destination broke")), LookupError, "destination broke"),
        # Conversion of both columns precedes the dimension checks, which precede the lengths.
        (Column(np.zeros((2, 2))), [1], ValueError, COLUMN),
        (Column(np.zeros((2, 2))), Column(np.zeros(3)), ValueError, dimensions(2)),
        (Column(np.zeros(3)), Column(np.uint32(1)), ValueError, dimensions(0)),
        (Column([-1, 2.5, 0]), Column([1, 2]), ValueError, EQUAL_LENGTH),
        (pa.array([0, 1, 2]), pa.array([1, 2]), ValueError, EQUAL_LENGTH),
        # Values are checked last, the source column first.
        (pa.array([0, 2.5]), pa.array([-1, 0]), ValueError, not_an_id(SOURCE, "[1]", "2.5")),
        (pa.array([0, 1]), pa.array([0, -1]), ValueError, not_an_id(DESTINATION, "[1]", "-1")),
        (pa.array([0, None]), pa.array([0, 1]), ValueError, not_an_id(SOURCE, "[1]", "nan")),
        (pa.array([1]), pa.array([2**32], pa.uint64()), ValueError, not_an_id(DESTINATION, "[0]", "4294967296")),
        (pa.chunked_array([[0.0], [1.5]]), pa.array([0, 1]), ValueError, not_an_id(SOURCE, "[1]", "1.5")),
        (Column([Fraction(1, 2)]), Column([0]), ValueError, not_an_id(SOURCE, "[0]", "Fraction(1, 2)")),
    ],
)
def test_arrow_columns_failures_in_their_order(src, dst, kind, message):
    raises_exactly(kind, message, kelvane.from_arrow_columns, src, dst)


def test_arrow_array_failure_keeps_numpy_error_as_cause():
    error = raises_exactly(ValueError, NOT_AN_ARRAY, kelvane.from_arrow_columns, Column([[0], [1, 2]]), Column([0]))
    assert isinstance(error.__cause__, ValueError) and "inhomogeneous" in str(error.__cause__)


@pytest.mark.parametrize(
    "table, kind, message",
    [
        (None, ValueError, TABLE),
        (pa.array([0, 1]), ValueError, TABLE),
        ({"src": pa.array([0]), "dst": pa.array([0])}, ValueError, TABLE),
        (FailingLookup(), RuntimeError, "lookup of column failed"),
        (Raises(KeyError("src")), KeyError, "'src'"),
        (pa.table({"src": [0]}), KeyError, "'Field \"dst\" does not exist in schema'"),
        (Table(src=[0], dst=pa.array([0])), ValueError, COLUMN),
    ],
)
def test_arrow_table_failures(table, kind, message):
    raises_exactly(kind, message, kelvane.from_arrow_table, table)


def test_arrow_table_argument_types():
    table = pa.table({"src": [0], "dst": [1]})
    for arguments in [(table, 5), (table, "src", None), (table, "src", "dst", "yes")]:
        with pytest.raises(TypeError):
            kelvane.from_arrow_table(*arguments)
    with pytest.raises(UnicodeDecodeError):
        kelvane.from_arrow_table(table, b"\xff")


def test_arrow_reads_uint32_columns_in_place():
    pairs = random_pairs(25, 20000, 5000).astype(np.uint32)
    source, destination = pa.array(pairs[:, 0]), pa.array(pairs[:, 1])
    column_bytes = pairs.nbytes // 2
    assert numpy_allocation_peak(kelvane.from_arrow_columns, source, destination) < column_bytes // 8
    plain = Column(np.ascontiguousarray(pairs[:, 0]))
    assert numpy_allocation_peak(kelvane.from_arrow_columns, plain, Column(pairs[:, 1].copy())) < column_bytes // 8
    # A strided uint32 view is copied once into C order; an int64 column is converted.
    assert numpy_allocation_peak(kelvane.from_arrow_columns, Column(pairs[:, 0]), plain) >= column_bytes
    wide = pa.array(pairs[:, 0].astype(np.int64))
    assert numpy_allocation_peak(kelvane.from_arrow_columns, wide, destination) >= column_bytes
