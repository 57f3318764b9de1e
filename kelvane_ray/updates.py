"""Columnar updates, checked whole before a fleet logs or applies any of them.

A call brings the columns `key`, `u`, `v`, `op` and, on weighted fleets, `weight`: a pyarrow Table or
RecordBatch, or a mapping of names to NumPy arrays (or anything pyarrow.array takes). `op` holds "add",
"remove" or "update" (update: a new weight for a weighted edge), or the codes 0 (remove), 1 (add) and
2 (update). Every refusal is an UpdateError naming the column and the first offending row.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .errors import UpdateError
from .settings import FleetSettings

REMOVE, ADD, UPDATE = 0, 1, 2
DELETE = 3  # in changelog records only: the key and its graphs are deleted (one row per key, u = v = 0)
OPERATIONS = ("remove", "add", "update")
_MAX_INT64 = 2**63 - 1
_MAX_UINT64 = 2**64 - 1


@dataclass(frozen=True)
class Updates:
    """Checked updates: the keys (int64 or string), ids as uint32, op codes as uint8, weights as uint64."""

    keys: pa.Array
    u: np.ndarray
    v: np.ndarray
    op: np.ndarray
    weight: np.ndarray | None

    @property
    def rows(self) -> int:
        return len(self.u)


def _columns(data: Any) -> dict[str, Any]:
    if isinstance(data, (pa.Table, pa.RecordBatch)):
        names = data.column_names
        twice = [name for name in names if names.count(name) > 1]
        if twice:
            raise UpdateError(f"column {twice[0]!r} is given {names.count(twice[0])} times")
        return {name: data.column(index) for index, name in enumerate(names)}
    if isinstance(data, Mapping):
        names = list(data)
        bad = [n for n in names if not isinstance(n, str)]
        if bad:
            raise UpdateError(f"column names must be strings, got {bad[0]!r}")
        return {name: data[name] for name in names}
    raise UpdateError("updates must be a pyarrow Table or RecordBatch, or a mapping of column names to "
                      f"arrays, got {type(data).__name__}")


def _too_large(values: Any, name: str, error: Exception) -> UpdateError:
    """The UpdateError of a column holding a Python integer beyond 64 bits, naming its first such row."""
    try:
        for row, value in enumerate(values):
            if isinstance(value, int) and not -(2**63) <= value <= _MAX_UINT64:
                return UpdateError(f"column {name!r}: row {row} holds {value}, which does not fit in 64 bits")
    except TypeError:
        pass
    return UpdateError(f"column {name!r} cannot be read as an array: {error}")


def _to_arrow(values: Any, name: str) -> pa.Array:
    try:
        if isinstance(values, pa.ChunkedArray):
            return values.combine_chunks()
        if isinstance(values, pa.Array):
            return values
        return pa.array(values)
    except OverflowError as error:
        raise _too_large(values, name, error) from error
    except (pa.ArrowException, TypeError, ValueError) as error:
        raise UpdateError(f"column {name!r} cannot be read as an array: {error}") from error


def _arrow(values: Any, name: str) -> pa.Array:
    array = _to_arrow(values, name)
    if isinstance(array.type, pa.DictionaryType):
        array = array.dictionary_decode()
    if array.null_count:
        row = int(np.flatnonzero(array.is_null().to_numpy(zero_copy_only=False))[0])
        raise UpdateError(f"column {name!r} has {array.null_count} missing values, the first in row {row}")
    return array


def _first_outside(values: np.ndarray, low: int, high: int) -> int | None:
    bad = np.flatnonzero((values < low) | (values > high)) if values.dtype.kind == "i" else \
        np.flatnonzero(values > high)
    return int(bad[0]) if len(bad) else None


def _integers(array: pa.Array, name: str, what: str, high: int, hint: str = "") -> np.ndarray:
    if not pa.types.is_integer(array.type):
        raise UpdateError(f"column {name!r} must hold integers ({what}s), got {array.type}")
    values = np.asarray(array.to_numpy(zero_copy_only=False))
    row = _first_outside(values, 0, high)
    if row is not None:
        raise UpdateError(f"column {name!r}: row {row} holds {values[row]}, which is not {what} (0 .. {high}{hint})")
    return values


def _keys(array: pa.Array, string_keys: bool) -> pa.Array:
    if string_keys:
        if not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)
                or pa.types.is_string_view(array.type)):
            raise UpdateError(f"column 'key' must hold strings on a fleet of string keys, got {array.type}")
        strings = array.cast(pa.string())
        try:
            strings.validate(full=True)
        except pa.ArrowInvalid as error:
            raw = strings.cast(pa.binary())
            for index in range(len(raw)):
                try:
                    raw[index].as_py().decode()
                except UnicodeDecodeError as bad:
                    raise UpdateError(f"column 'key': row {index} is not valid UTF-8 ({bad.reason} at byte "
                                      f"{bad.start})") from error
            raise UpdateError(f"column 'key' is not a valid string array: {error}") from error
        return strings
    if not pa.types.is_integer(array.type):
        raise UpdateError(f"column 'key' must hold integers on a fleet of integer keys, got {array.type}")
    values = array.to_numpy(zero_copy_only=False)
    if values.dtype == np.uint64:
        row = _first_outside(values, 0, _MAX_INT64)
        if row is not None:
            raise UpdateError(f"column 'key': row {row} holds {values[row]}, integer keys must fit in 64 signed bits")
    return pa.array(values.astype(np.int64), type=pa.int64())


def _operations(array: pa.Array, weighted: bool) -> np.ndarray:
    if pa.types.is_string(array.type) or pa.types.is_large_string(array.type) or pa.types.is_string_view(array.type):
        codes = pc.index_in(array.cast(pa.string()), value_set=pa.array(OPERATIONS))
        if codes.null_count:
            row = int(np.flatnonzero(codes.is_null().to_numpy(zero_copy_only=False))[0])
            raise UpdateError(f"column 'op': row {row} holds {array[row].as_py()!r}, expected one of "
                              f"{', '.join(repr(o) for o in OPERATIONS)}")
        ops = np.asarray(codes.to_numpy(zero_copy_only=False), dtype=np.uint8)
    elif pa.types.is_integer(array.type):
        ops = _integers(array, "op", "an operation code", UPDATE, ": 0 remove, 1 add, 2 update").astype(np.uint8)
    else:
        raise UpdateError(f"column 'op' must hold 'add', 'remove' or 'update' (or the codes 0, 1, 2), got {array.type}")
    if not weighted:
        updates = np.flatnonzero(ops == UPDATE)
        if len(updates):
            raise UpdateError(f"column 'op': row {int(updates[0])} is an 'update', which changes a weight; "
                              "this fleet is unweighted (use 'add')")
    return ops


def _weights(values: Any, ops: np.ndarray) -> np.ndarray:
    array = _to_arrow(values, "weight")
    if not (pa.types.is_integer(array.type) or pa.types.is_null(array.type)):
        raise UpdateError(f"column 'weight' must hold non-negative integers, got {array.type}")
    missing = array.is_null().to_numpy(zero_copy_only=False)
    unweighted_adds = np.flatnonzero(missing & (ops != REMOVE))
    if len(unweighted_adds):
        raise UpdateError(f"column 'weight': row {int(unweighted_adds[0])} adds an edge without a weight "
                          "(only removals may leave the weight out)")
    if pa.types.is_null(array.type):
        return np.zeros(len(array), dtype=np.uint64)
    values_np = array.fill_null(0).to_numpy(zero_copy_only=False) if array.null_count else \
        array.to_numpy(zero_copy_only=False)
    row = _first_outside(values_np, 0, _MAX_UINT64)
    if row is not None:
        raise UpdateError(f"column 'weight': row {row} holds {values_np[row]}, weights must be 0 .. {_MAX_UINT64}")
    weights = np.asarray(values_np, dtype=np.uint64).copy()
    weights[ops == REMOVE] = 0
    return weights


def check_updates(data: Any, settings: FleetSettings) -> Updates:
    """The updates of one call, converted and checked, or an UpdateError saying what is wrong."""
    columns = _columns(data)
    expected = ["key", "u", "v", "op"] + (["weight"] if settings.weighted else [])
    if not settings.weighted and "weight" in columns:
        raise UpdateError("column 'weight' given, but this fleet is unweighted (create it with weighted=True)")
    unknown = [name for name in columns if name not in expected]
    if unknown:
        raise UpdateError(f"unexpected column {unknown[0]!r}; the columns are {', '.join(expected)}")
    missing = [name for name in expected if name not in columns]
    if missing:
        raise UpdateError(f"missing column {missing[0]!r}; the columns are {', '.join(expected)}")
    arrays = {name: _arrow(columns[name], name) for name in ("key", "u", "v", "op")}
    lengths = {name: len(array) for name, array in arrays.items()}
    if settings.weighted:
        lengths["weight"] = len(columns["weight"])
    if len(set(lengths.values())) > 1:
        raise UpdateError("columns differ in length: " + ", ".join(f"{n} {k}" for n, k in lengths.items()))
    keys = _keys(arrays["key"], settings.keys == "string")
    top, hint = settings.max_vertices - 1, "; more need a fleet with a larger max_vertices"
    u = _integers(arrays["u"], "u", "a vertex id", top, hint).astype(np.uint32)
    v = _integers(arrays["v"], "v", "a vertex id", top, hint).astype(np.uint32)
    ops = _operations(arrays["op"], settings.weighted)
    weight = _weights(columns["weight"], ops) if settings.weighted else None
    return Updates(keys, u, v, ops, weight)
