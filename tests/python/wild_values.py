"""Hypothesis strategies for arbitrary Python objects, and for valid arguments of each parameter kind.

Integers favour the edges of the 32- and 64-bit ranges; floats include NaN, infinities and -0.0; arrays
come in every dtype NumPy has, with 0 to 3 dimensions, in C, Fortran and strided layouts; and the duck
types (numeric protocol objects, CSR-like matrices, Arrow-like columns and tables) have attributes that
are missing, of the wrong type, or raise.
"""

import decimal
import fractions

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvane
import surface


class Boom(Exception):
    """Raised by the broken duck-typed objects below; must reach the caller unchanged."""


EDGES_OF_RANGES = [0, 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 2**53 + 1, 2**63 - 1, 2**63,
                   2**64 - 1, 2**64, 2**64 + 1, 10**30, -1, -2, -(2**31), -(2**32), -(2**63), -(2**64), -(10**30)]

integers = st.one_of(st.integers(-3, 70), st.sampled_from(EDGES_OF_RANGES),
                     st.integers(min_value=2**32), st.integers(max_value=-1))
edge_floats = st.sampled_from([float("nan"), float("inf"), float("-inf"), -0.0, 0.0, 5e-324, 1e308, 0.5, 2.5,
                                  4294967296.0, -1.0])
any_float = st.one_of(edge_floats, st.floats())


class Numberish:
    """An object whose numeric protocol methods return `value` or raise."""

    def __init__(self, value, method):
        self.value, self.method = value, method

    def _answer(self, *args):
        if isinstance(self.value, type) and issubclass(self.value, BaseException):
            raise self.value("broken numeric protocol")
        return self.value

    def __getattr__(self, name):
        if name == self.method:
            return self._answer
        raise AttributeError(name)

    def __repr__(self):
        return f"Numberish({self.value!r}, {self.method})"


def numberish():
    answers = st.one_of(integers, any_float, st.none(), st.just("7"), st.just(Boom), st.just(OverflowError),
                        st.just(True), st.just(np.int64(3)))
    return st.builds(Numberish, answers, st.sampled_from(["__index__", "__int__", "__float__", "__bool__"]))


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class _Int:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class _Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class _Bool:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


numeric_protocol_objects = st.one_of(
    integers.map(_Index), integers.map(_Int), any_float.map(_Float), st.booleans().map(_Bool),
    st.sampled_from([1, 0.5, None, "x"]).map(_Bool), numberish())

dtypes = st.one_of(hnp.scalar_dtypes(), hnp.byte_string_dtypes(max_len=3), hnp.unicode_string_dtypes(max_len=3),
                   hnp.nested_dtypes(max_itemsize=32), st.just(np.dtype(object)))
shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)


@st.composite
def arrays(draw):
    dtype = draw(dtypes)
    if dtype == np.dtype(object):
        array = np.array(draw(st.lists(st.one_of(integers, any_float, st.none(), st.text(max_size=2)),
                                       min_size=0, max_size=6)), dtype=object)
    else:
        array = draw(hnp.arrays(dtype, draw(shapes)))
    layout = draw(st.sampled_from(["c", "fortran", "strided", "transposed"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "strided" and array.ndim >= 1:
        array = array[::2]
    elif layout == "transposed":
        array = array.T
    return array


class Attributes:
    """A duck-typed object: attributes from a dict, where a Boom value makes the attribute raise."""

    def __init__(self, **attributes):
        self._attributes = attributes

    def __getattr__(self, name):
        try:
            value = self.__dict__["_attributes"][name]
        except KeyError:
            raise AttributeError(name) from None
        if value is Boom:
            raise Boom(f"attribute {name}")
        return value

    def __repr__(self):
        return f"Attributes({self._attributes!r})"


def raiser(exception):
    def call(*args, **kwargs):
        raise exception("broken method")
    return call


def returning(value):
    def call(*args, **kwargs):
        return value
    return call


def broken_csr(wild):
    # Each of the three attributes is valid, missing, a wild object, or raising on access.
    valid = {"indptr": np.array([0, 1, 2, 2]), "indices": np.array([1, 2]), "shape": (3, 3)}

    @st.composite
    def build(draw):
        attributes = {}
        for name, good in valid.items():
            choice = draw(st.sampled_from(["valid", "missing", "wild", "raise"]))
            if choice == "valid":
                attributes[name] = good
            elif choice == "wild":
                attributes[name] = draw(wild)
            elif choice == "raise":
                attributes[name] = Boom
        return Attributes(**attributes)
    return build()


def broken_column(wild):
    return st.one_of(
        wild.map(lambda value: Attributes(to_numpy=returning(value))),
        wild.map(lambda value: Attributes(to_numpy=value)),
        st.sampled_from([Boom, TypeError, ValueError, MemoryError]).map(lambda e: Attributes(to_numpy=raiser(e))),
        st.just(Attributes(to_numpy=Boom)),
    )


def broken_table(wild):
    return st.one_of(
        wild.map(lambda value: Attributes(column=returning(value))),
        broken_column(wild).map(lambda column: Attributes(column=returning(column))),
        wild.map(lambda value: Attributes(column=value)),
        st.sampled_from([Boom, KeyError]).map(lambda e: Attributes(column=raiser(e))),
        st.just(Attributes(column=Boom)),
    )


def kelvane_objects():
    def make(name):
        scene = surface.Scene()
        return scene.objects.get(name)
    names = [name for name in ("UpdateBatch", "Graph", "WeightedUpdateBatch", "WeightedGraph", "IncrementalBFS")
             if surface.has(name)]
    return st.sampled_from(names).map(make)


def scalars():
    return st.one_of(
        st.none(), st.booleans(), integers, any_float, st.complex_numbers(), st.text(max_size=4),
        st.binary(max_size=4), st.binary(max_size=4).map(bytearray),
        st.sampled_from([decimal.Decimal("NaN"), decimal.Decimal("-inf"), decimal.Decimal("2.5"),
                         decimal.Decimal(2**70), fractions.Fraction(7, 2), fractions.Fraction(-1, 3)]),
        st.sampled_from([object(), object, int, Ellipsis, NotImplemented, range(3), slice(1, 2), len, np.nan]),
        hnp.from_dtype(np.dtype("int64")).map(np.int64), hnp.from_dtype(np.dtype("uint64")).map(np.uint64),
        hnp.from_dtype(np.dtype("float32")).map(np.float32), st.booleans().map(np.bool_),
        numeric_protocol_objects,
    )


def wild_values():
    """Arbitrary Python objects, nested."""
    base = st.one_of(scalars(), arrays(), kelvane_objects())
    nested = st.recursive(base, lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(st.text(max_size=2), inner, max_size=3), st.lists(inner, max_size=3).map(iter),
        st.lists(st.lists(integers, min_size=2, max_size=2), max_size=4)), max_leaves=8)
    return st.deferred(lambda: st.one_of(
        nested, broken_csr(nested), broken_column(nested), broken_table(nested)))


WILD = wild_values()


class Column:
    def __init__(self, values):
        self.values = values

    def to_numpy(self, zero_copy_only=True):
        assert zero_copy_only is False
        return np.asarray(self.values)


class Table:
    def __init__(self, **columns):
        self.columns = columns

    def column(self, name):
        return Column(self.columns[name])


small_ids = st.integers(0, 9)
edge_lists = st.lists(st.tuples(small_ids, small_ids), max_size=6)


def valid_value(kind, scene):
    """A value the parameter accepts, mostly small, sometimes at the edge of its range."""
    if kind == surface.VERTEX:
        return st.one_of(small_ids, st.sampled_from([2**32 - 1, 2**31, True]))
    if kind == surface.COUNT:
        return st.one_of(st.integers(0, 12), st.sampled_from([2**32, 2**32 + 1, 2**64 - 1]))
    if kind == surface.U64:
        return st.one_of(st.integers(0, 50), st.sampled_from([2**64 - 1, 2**63]))
    if kind == surface.ITERATIONS:
        return st.integers(0, 30)
    if kind == surface.FLOAT:
        return st.one_of(st.floats(0, 1), edge_floats)
    if kind == surface.BOOL:
        return st.sampled_from([True, False, None, 0, 1, 2.5, np.bool_(True)])
    if kind == surface.TEXT:
        return st.one_of(st.sampled_from(["src", "dst", b"src", bytearray(b"dst")]), st.text(max_size=3))
    if kind == surface.GRAPH:
        return st.sampled_from([scene.graph, kelvane.Graph(), kelvane.Graph(3, directed=True)])
    if kind == surface.WEIGHTED_GRAPH:
        return st.just(scene.weighted_graph)
    if kind == surface.BATCH:
        return st.just(scene.batch)
    if kind == surface.WEIGHTED_BATCH:
        return st.just(scene.weighted_batch)
    if kind == surface.EDGE_ARRAY:
        return st.one_of(edge_lists, edge_lists.map(lambda e: np.array(e, dtype=np.int64).reshape(-1, 2)),
                         edge_lists.map(lambda e: np.array(e, dtype=np.uint32).reshape(-1, 2)))
    if kind == surface.CSR:
        return st.lists(st.lists(st.booleans(), min_size=4, max_size=4), min_size=4, max_size=4).map(_csr)
    if kind == surface.COLUMN:
        return st.lists(small_ids, max_size=5).map(Column)
    if kind == surface.TABLE:
        return st.lists(st.tuples(small_ids, small_ids), max_size=5).map(
            lambda e: Table(src=[u for u, _ in e], dst=[v for _, v in e]))
    raise AssertionError(kind)


def _csr(dense):
    import scipy.sparse
    return scipy.sparse.csr_matrix(np.array(dense, dtype=np.int8))
