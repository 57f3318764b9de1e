"""The module's entry, registration, class shape and the argument conversion rules of every binding."""

import fractions
import decimal
import pickle
import textwrap

import numpy as np
import pytest

import kelvane

REGISTRATION_ORDER = [
    "UpdateBatch", "Graph", "PageRankValidation", "IncrementalTriangleCount", "IncrementalBFS",
    "IncrementalComponents", "IncrementalKCore", "IncrementalPageRank", "WeightedUpdateBatch", "WeightedGraph",
    "IncrementalWeightedSSSP", "from_numpy_edges", "from_scipy_csr", "from_arrow_columns", "from_arrow_table",
]


def test_docstring():
    assert kelvane.__doc__ == "Kelvane CPU-native dynamic graph analytics bindings"


def test_names_are_registered_in_order():
    registered = [name for name in vars(kelvane) if name in REGISTRATION_ORDER]
    assert registered == [name for name in REGISTRATION_ORDER if name in registered]
    assert {"UpdateBatch", "Graph", "WeightedUpdateBatch"} <= set(registered)


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        interp.exec(textwrap.dedent("""
            try:
                import kelvane
            except ImportError:
                pass
            else:
                raise AssertionError("imported in a sub-interpreter")
        """))
    finally:
        interp.close()


@pytest.mark.parametrize("make", [kelvane.UpdateBatch, kelvane.WeightedUpdateBatch, kelvane.Graph])
def test_instances_take_no_new_attributes_and_do_not_pickle(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        pickle.dumps(obj)
    assert make.__doc__ is None
    assert make.__bases__ != () and make.__bases__[0].__name__ == "pybind11_object"


class Intish:
    def __int__(self):
        return 2


class Indexish:
    def __index__(self):
        return 1


# Vertex ids (uint32): accepted values and what they become.
@pytest.mark.parametrize("value, expected", [
    (1, 1), (True, 1), (0, 0), (4294967295, 4294967295), (np.uint32(2), 2), (np.int64(2), 2),
    (Indexish(), 1), (Intish(), 2), (decimal.Decimal("2.7"), 2), (fractions.Fraction(5, 2), 2),
])
def test_vertex_ids_accepted(value, expected):
    graph = kelvane.Graph(1, directed=True)
    assert graph.neighbors(value) == []
    if expected < 10:
        batch = kelvane.UpdateBatch()
        batch.add(value, 0)
        graph.apply(batch)
        assert graph.neighbors(expected) == [0]


@pytest.mark.parametrize("value", [1.0, np.float64(1.0), -1, 4294967296, 2**64, "1", None, [1], 1j])
def test_vertex_ids_rejected(value):
    graph = kelvane.Graph(3)
    with pytest.raises(TypeError, match=r"^add_edge\(\): incompatible function arguments\. "
                                         r"The following argument types are supported:"):
        graph.add_edge(value, 2)
    with pytest.raises(TypeError):
        graph.neighbors(value)
    assert graph.version == 0 and graph.vertex_count == 3


@pytest.mark.parametrize("value, accepted", [
    (0, True), (18446744073709551615, True), (True, True), (np.uint64(7), True),
    (-1, False), (18446744073709551616, False), (1.5, False), ("3", False), (None, False),
])
def test_timestamps_are_unsigned_64_bit(value, accepted):
    batch = kelvane.UpdateBatch()
    if accepted:
        batch.add(1, 2, value)
        batch.add(1, 2, timestamp=value)
    else:
        with pytest.raises(TypeError):
            batch.add(1, 2, value)
    graph = kelvane.Graph(3)
    graph.apply(batch)
    assert graph.version == (1 if accepted else 0)


@pytest.mark.parametrize("directed, is_directed", [
    (False, False), (True, True), (None, False), (0, False), (2, True), (0.0, False), (2.5, True),
    (np.bool_(True), True), (np.bool_(False), False),
])
def test_directed_flag_conversion(directed, is_directed):
    graph = kelvane.Graph(3, directed=directed)
    graph.add_edge(1, 2)
    assert graph.neighbors(2) == ([] if is_directed else [1])


@pytest.mark.parametrize("directed", ["yes", "", [], [1], object()])
def test_directed_flag_rejects_other_objects(directed):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments\."):
        kelvane.Graph(5, directed=directed)


def test_keyword_rules():
    graph = kelvane.Graph(vertices=3, directed=True)
    with pytest.raises(TypeError):
        graph.add_edge(u=1, v=2)
    with pytest.raises(TypeError):
        graph.neighbors(u=1)
    batch = kelvane.UpdateBatch()
    batch.add(u=1, v=2)
    batch.remove(v=2, u=1, timestamp=4)
    with pytest.raises(TypeError):
        graph.apply(batch=batch)
    graph.apply(batch)
    assert graph.neighbors(1) == [] and graph.version == 1


@pytest.mark.parametrize("bad_batch, error", [
    (None, RuntimeError), (kelvane.WeightedUpdateBatch(), TypeError), (3, TypeError), ("batch", TypeError),
])
def test_graph_apply_argument(bad_batch, error):
    graph = kelvane.Graph(3)
    graph.add_edge(0, 1)
    with pytest.raises(error) as raised:
        graph.apply(bad_batch)
    if error is RuntimeError:
        assert str(raised.value) == ""
    assert graph.version == 1 and graph.neighbors(0) == [1]


def test_read_only_properties():
    graph = kelvane.Graph(3)
    for name in ("version", "vertex_count"):
        with pytest.raises(AttributeError):
            setattr(graph, name, 5)
