"""The append methods of both batch classes, called with every kind of argument, against a record of how
they answered before plain int calls took a shorter way in: the same records appended, the same exception
types with the same messages byte for byte, nothing appended on failure, and the same docstrings,
signatures and help text.

The record (batch_calls_record.py) was written by `python tests/python/test_batch_calls.py >
tests/python/batch_calls_record.py` against the module as it was before that change, built with pybind11
3.1; the messages keep their text, with the batch's own repr written as SELF, other object addresses as 0x?,
and the binding layer's first lines (HEADERS, the same for every refused call of a method) as HEADER.
"""

import inspect
import operator
import pprint
import pydoc
import re
import sys

import numpy as np
import pytest

import kelvane

from batch_calls_record import HEADERS, HELP, RECORD, SURFACES

METHODS = {
    "UpdateBatch.add": ("u", "v", "timestamp"),
    "UpdateBatch.remove": ("u", "v", "timestamp"),
    "WeightedUpdateBatch.add": ("u", "v", "weight", "timestamp"),
    "WeightedUpdateBatch.remove": ("u", "v", "timestamp"),
    "WeightedUpdateBatch.update": ("u", "v", "weight", "timestamp"),
}
# A valid value for each parameter; ids stay small so that the record can be applied to a small graph.
VALID = {"u": 1, "v": 2, "weight": 5, "timestamp": 7}


class Boom(Exception):
    pass


class IntSubclass(int):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class Int:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"Int({self.value})"


class BrokenIndex:
    def __index__(self):
        raise Boom("broken __index__")

    def __repr__(self):
        return "BrokenIndex()"


class IndexOfFloat:
    def __index__(self):
        return 1.5

    def __repr__(self):
        return "IndexOfFloat()"


class Opaque:
    def __repr__(self):
        return "Opaque()"


# Values put in each parameter's place in turn: the edges of both integer ranges (2**30 is where CPython's
# one-digit ints end), everything the binding layer converts, and everything it refuses.
VALUES = {
    "0": 0, "3": 3, "2**30-1": 2**30 - 1, "2**30": 2**30, "2**31": 2**31, "2**32-1": 2**32 - 1, "2**32": 2**32,
    "2**63": 2**63, "2**64-1": 2**64 - 1, "2**64": 2**64, "2**200": 2**200, "-1": -1, "-(2**30)": -(2**30),
    "-(2**64)": -(2**64), "True": True, "False": False, "IntSubclass(3)": IntSubclass(3),
    "IntSubclass(-1)": IntSubclass(-1), "Index(3)": Index(3), "Index(-1)": Index(-1), "Index(2**64)": Index(2**64),
    "Int(4)": Int(4), "BrokenIndex()": BrokenIndex(), "IndexOfFloat()": IndexOfFloat(),
    "np.int64(3)": np.int64(3), "np.uint32(3)": np.uint32(3), "np.uint64(2**64-1)": np.uint64(2**64 - 1),
    "np.int32(-1)": np.int32(-1), "np.bool_(True)": np.bool_(True), "np.float64(1.0)": np.float64(1.0),
    "1.0": 1.0, "nan": float("nan"), "'1'": "1", "b'1'": b"1", "None": None, "[1]": [1], "1j": 1j,
    "Opaque()": Opaque(),
}


# The values also passed by keyword.
BY_KEYWORD = ("0", "2**30", "2**32", "2**64-1", "2**64", "-1", "True", "Index(3)", "np.int64(3)", "1.0", "None")


def positional(method, values):
    return tuple(values[name] for name in METHODS[method])


def call_cases():
    """(case name, method, args, kwargs) for every call the record covers."""
    cases = []
    for method, params in METHODS.items():
        valid = {name: VALID[name] for name in params}
        shortest = {name: valid[name] for name in params if name != "timestamp"}
        cases += [
            (f"{method} all positional", method, positional(method, valid), {}),
            (f"{method} without timestamp", method, tuple(shortest.values()), {}),
            (f"{method} timestamp by keyword", method, tuple(shortest.values()), {"timestamp": 7}),
            (f"{method} all by keyword", method, (), dict(valid)),
            (f"{method} keywords out of order", method, (), dict(reversed(list(valid.items())))),
            (f"{method} first by position, the rest by keyword", method, (1,),
             {name: valid[name] for name in params[1:]}),
            (f"{method} no arguments", method, (), {}),
            (f"{method} one argument", method, (1,), {}),
            (f"{method} one argument too many", method, positional(method, valid) + (8,), {}),
            (f"{method} unknown keyword", method, tuple(shortest.values()), {"stamp": 7}),
            (f"{method} first argument twice", method, tuple(shortest.values()), {"u": 1}),
            (f"{method} keyword for a missing argument only", method, (1,), {"timestamp": 7}),
        ]
        for name in params:
            for label, value in VALUES.items():
                values = dict(valid, **{name: value})
                cases.append((f"{method} {name}={label}", method, positional(method, values), {}))
                if label in BY_KEYWORD:
                    cases.append((f"{method} {name}={label} by keyword", method, (),
                                  dict(valid, **{name: value})))
    return cases


WRONG_SELVES = {"an int": 5, "None": None, "a Graph": kelvane.Graph(2), "a str": "batch"}


def self_cases():
    """(case name, method, self object) for calls through the class with something else as self."""
    cases = []
    for method in METHODS:
        for label, obj in WRONG_SELVES.items():
            cases.append((f"{method} called on {label}", method, obj))
        other = "WeightedUpdateBatch" if method.startswith("UpdateBatch") else "UpdateBatch"
        cases.append((f"{method} called on a {other}", method, getattr(kelvane, other)()))
        cases.append((f"{method} called without self", method, "none at all"))
    return cases


def new_batch(method):
    return getattr(kelvane, method.split(".")[0])()


def effect(batch):
    """What a batch does to a small directed graph holding two edges, the only window into a batch: the
    change of version, the vertex count and the edges afterwards (with their weights)."""
    if isinstance(batch, kelvane.WeightedUpdateBatch):
        graph = kelvane.WeightedGraph(6, directed=True)
        seed = kelvane.WeightedUpdateBatch()
        seed.add(1, 2, 8)
        seed.add(3, 4, 9)
        graph.apply(seed)
    else:
        graph = kelvane.Graph(6, directed=True)
        graph.add_edge(1, 2)
        graph.add_edge(3, 4)
    before = graph.version
    graph.apply(batch)
    edges = [(u, *(entry if isinstance(entry, tuple) else (entry,)))
             for u in range(graph.vertex_count) for entry in graph.neighbors(u)]
    return graph.version - before, graph.vertex_count, edges


def as_number(value):
    for convert in (operator.index, int):
        try:
            return convert(value)
        except Exception:  # not a number of this kind; the call decides what it accepts
            pass
    return None


def small_ids(args, kwargs):
    """Whether the record can be applied to a small graph: no id converts to a number beyond it."""
    ids = list(args[:2]) + [kwargs[name] for name in ("u", "v") if name in kwargs]
    return all(as_number(x) is None or as_number(x) < 64 for x in ids)


def normalised(message, batch=None):
    if batch is not None:
        message = message.replace(repr(batch), "SELF")
    return re.sub(r" at 0x[0-9a-f]+", " at 0x?", message)


def outcome_of(method, call, applicable):
    """("returned", result, effect) or (exception type, message tail, whether the batch stayed empty)."""
    batch = new_batch(method)
    try:
        result = call(batch)
    except Exception as error:  # the record is the exception itself
        message = normalised(str(error), batch)
        header = HEADERS.get(method, "")
        if header and message.startswith(header):
            message = "HEADER" + message[len(header):]
        return type(error).__name__, message, effect(batch)[0] == 0
    return "returned", result, effect(batch) if applicable else "not applied: large ids"


def call_outcome(method, args, kwargs):
    name = method.split(".")[1]
    return outcome_of(method, lambda batch: getattr(batch, name)(*args, **kwargs), small_ids(args, kwargs))


def self_outcome(method, obj):
    cls, name = method.split(".")
    function = getattr(getattr(kelvane, cls), name)
    args = positional(method, VALID)
    if isinstance(obj, str) and obj == "none at all":
        return outcome_of(method, lambda batch: function(), False)
    return outcome_of(method, lambda batch: function(obj, *args), False)


def surface_of(method):
    """The function's docstring, signature and names as Python's introspection shows them."""
    cls, name = method.split(".")
    function = getattr(getattr(kelvane, cls), name)
    bound = getattr(getattr(kelvane, cls)(), name)
    signatures = []
    for target in (function, bound):
        try:
            signatures.append(str(inspect.signature(target)))
        except ValueError as error:
            signatures.append(f"ValueError: {normalised(str(error))}")
    return {"doc": function.__doc__, "text_signature": function.__text_signature__, "name": function.__name__,
            "qualname": function.__qualname__, "module": function.__module__, "type": type(function).__name__,
            "bound type": type(bound).__name__, "bound doc is doc": bound.__doc__ == function.__doc__,
            "bound name": bound.__name__, "signatures": signatures,
            "dict entry type": type(vars(getattr(kelvane, cls))[name]).__name__}


def help_text(cls):
    return normalised(pydoc.render_doc(getattr(kelvane, cls), renderer=pydoc.plaintext))


CALLS = call_cases()
SELVES = self_cases()


@pytest.mark.parametrize("case, method, args, kwargs", CALLS, ids=[c[0] for c in CALLS])
def test_calls_answer_as_recorded(case, method, args, kwargs):
    assert call_outcome(method, args, kwargs) == RECORD[case]


@pytest.mark.parametrize("case, method, obj", SELVES, ids=[c[0] for c in SELVES])
def test_calls_on_something_else_answer_as_recorded(case, method, obj):
    assert self_outcome(method, obj) == RECORD[case]


def test_the_record_covers_exactly_these_calls():
    assert sorted(RECORD) == sorted(c[0] for c in CALLS + SELVES)


@pytest.mark.parametrize("method", METHODS)
def test_docstrings_and_signatures_as_recorded(method):
    assert surface_of(method) == SURFACES[method]


@pytest.mark.parametrize("cls", ["UpdateBatch", "WeightedUpdateBatch"])
def test_help_as_recorded(cls):
    assert help_text(cls) == HELP[cls]


def test_many_appends_keep_their_order():
    # Enough records to make the vector grow many times; the order and the kinds must survive.
    batch = kelvane.UpdateBatch()
    for i in range(5000):
        (batch.add if i % 3 else batch.remove)(i % 50, 50 + i % 7, i)
    graph = kelvane.Graph(60, directed=True)
    graph.apply(batch)
    expected = set()
    for i in range(5000):
        edge = (i % 50, 50 + i % 7)
        expected.add(edge) if i % 3 else expected.discard(edge)
    assert {(u, v) for u in range(60) for v in graph.neighbors(u)} == expected


def test_one_call_site_sees_plain_ints_and_others_in_turn():
    # A call site that the interpreter has specialised after its first calls still takes every kind of
    # value, and still refuses the bad ones without appending.
    batch = kelvane.WeightedUpdateBatch()
    weights = [3, True, np.int64(4), Index(5), IntSubclass(6), 2**64 - 1, 2**40]
    refused = 0
    for i in range(700):
        weight = weights[i % len(weights)]
        batch.add(i % 5, 5, weight, i)
        try:
            batch.update(i % 5, 5, -1 if i % 2 else 1.5)
        except TypeError:
            refused += 1
    graph = kelvane.WeightedGraph(6, directed=True)
    graph.apply(batch)
    assert refused == 700
    last = {i % 5: int(weights[i % len(weights)]) for i in range(700)}
    assert [graph.weight(u, 5) for u in range(5)] == [last[u] for u in range(5)]


def record():
    """The record's tables, from the module as it is now, as a Python module on standard output."""
    headers = {}
    for method in METHODS:
        batch = new_batch(method)
        try:
            getattr(batch, method.split(".")[1])()
        except TypeError as error:
            headers[method] = normalised(str(error)).split("Invoked with:")[0] + "Invoked with:"
    HEADERS.clear()
    HEADERS.update(headers)
    record_ = {case: call_outcome(method, args, kwargs) for case, method, args, kwargs in CALLS}
    record_.update({case: self_outcome(method, obj) for case, method, obj in SELVES})
    print('"""How the append methods of UpdateBatch and WeightedUpdateBatch answered each call of '
          'test_batch_calls.py,\nrecorded by running that file."""')
    print()
    print("HEADERS = " + pprint.pformat(headers, width=120))
    print()
    print("RECORD = " + pprint.pformat(record_, width=120))
    print()
    print("SURFACES = " + pprint.pformat({method: surface_of(method) for method in METHODS}, width=120))
    print()
    print("HELP = " + pprint.pformat({cls: help_text(cls) for cls in ("UpdateBatch", "WeightedUpdateBatch")},
                                     width=120))


if __name__ == "__main__":
    sys.exit(record())
