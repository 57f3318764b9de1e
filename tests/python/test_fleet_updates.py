"""What a fleet takes as updates, how it places keys on shards, and how a call's rows reach each shard."""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

from kelvane_ray.errors import UpdateError  # noqa: E402
from kelvane_ray.key_hash import int_key_hashes, shard_of, shards_of, string_key_hashes  # noqa: E402
from kelvane_ray.partition import group_by_key, partition  # noqa: E402
from kelvane_ray.settings import FleetSettings  # noqa: E402
from kelvane_ray.updates import check_updates  # noqa: E402


def settings(weighted: bool = False, keys: str = "int", max_vertices: int = 1000) -> FleetSettings:
    analyses = ["components", "sssp"] if weighted else ["components"]
    return FleetSettings.build(3, analyses, directed=False, weighted=weighted, keys=keys,
                               max_vertices=max_vertices, snapshot_rows=None)


GOOD = {"key": np.array([5, 5, 9]), "u": np.array([0, 1, 2]), "v": np.array([1, 2, 3]),
        "op": np.array(["add", "add", "remove"])}
GOOD_WEIGHTED = {**GOOD, "weight": np.array([3, 4, 0], dtype=np.uint64)}


def changed(base: dict, **columns: object) -> dict:
    out = dict(base)
    for name, values in columns.items():
        if values is None:
            del out[name]
        else:
            out[name] = values
    return out


@pytest.mark.parametrize("data, fleet, message", [
    (changed(GOOD, op=None), {}, "missing column 'op'"),
    (changed(GOOD, key=None), {}, "missing column 'key'"),
    (changed(GOOD, timestamp=np.zeros(3)), {}, "unexpected column 'timestamp'"),
    (changed(GOOD, weight=np.ones(3)), {}, "this fleet is unweighted"),
    (GOOD, {"weighted": True}, "missing column 'weight'"),
    (changed(GOOD, u=np.array([0.0, 1.0, 2.0])), {}, "column 'u' must hold integers"),
    (changed(GOOD, v=np.array(["1", "2", "3"])), {}, "column 'v' must hold integers"),
    (changed(GOOD, u=np.array([0, -1, 2])), {}, "column 'u': row 1 holds -1"),
    (changed(GOOD, v=np.array([0, 1, 1000])), {}, "column 'v': row 2 holds 1000"),
    (changed(GOOD, v=np.array([0, 1, 2**32])), {"max_vertices": 2**32}, "row 2 holds 4294967296"),
    (changed(GOOD, u=pa.array([0, None, 2])), {}, "column 'u' has 1 missing values, the first in row 1"),
    (changed(GOOD, u=np.array([True, False, True])), {}, "column 'u' must hold integers"),
    (changed(GOOD, u=np.array([0, 1])), {}, "columns differ in length"),
    (changed(GOOD, op=np.array(["add", "insert", "add"])), {}, "row 1 holds 'insert'"),
    (changed(GOOD, op=np.array([1, 3, 0])), {}, "column 'op': row 1 holds 3"),
    (changed(GOOD, op=np.array([1.0, 1.0, 0.0])), {}, "column 'op' must hold"),
    (changed(GOOD, op=np.array(["add", "update", "add"])), {}, "row 1 is an 'update'"),
    (changed(GOOD, key=np.array(["a", "b", "c"])), {}, "column 'key' must hold integers"),
    (GOOD, {"keys": "string"}, "column 'key' must hold strings"),
    (changed(GOOD, key=np.array([1, 2, 2**63], dtype=np.uint64)), {}, "integer keys must fit in 64 signed bits"),
    (changed(GOOD, key=pa.array([1, None, 2])), {}, "column 'key' has 1 missing values"),
    (changed(GOOD_WEIGHTED, weight=np.array([-1, 2, 3])), {"weighted": True}, "column 'weight': row 0 holds -1"),
    (changed(GOOD_WEIGHTED, weight=np.array([1.5, 2, 3])), {"weighted": True}, "column 'weight' must hold"),
    (changed(GOOD_WEIGHTED, weight=pa.array([1, None, None], type=pa.uint64())), {"weighted": True},
     "row 1 adds an edge without a weight"),
    (changed(GOOD, u=[[0], [1], [2]]), {}, "column 'u'"),
    ({1: np.zeros(3)}, {}, "column names must be strings"),
    # Values no converter takes: each is an UpdateError naming the column and row, not a raw exception.
    (changed(GOOD_WEIGHTED, weight=[1, 2**64, 3]), {"weighted": True},
     "column 'weight': row 1 holds 18446744073709551616, which does not fit in 64 bits"),
    (changed(GOOD, u=[0, 1, 2**70]), {}, "column 'u': row 2 holds 1180591620717411303424"),
    (changed(GOOD, key=[5, -(2**64), 9]), {}, "column 'key': row 1 holds -18446744073709551616"),
    (pa.table([GOOD["key"], GOOD["u"], GOOD["v"], GOOD["op"], GOOD["u"]], names=["key", "u", "v", "op", "v"]), {},
     "column 'v' is given 2 times"),
    (changed(GOOD, key=pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(np.array([0, 1, 3, 4], np.int32)),
                                                              pa.py_buffer(b"a\xc3(b")])), {"keys": "string"},
     "column 'key': row 1 is not valid UTF-8"),
    ([(0, 1)], {}, "updates must be a pyarrow Table or RecordBatch, or a mapping"),
])
def test_bad_updates_are_refused(data: object, fleet: dict, message: str) -> None:
    with pytest.raises(UpdateError, match=message.replace("(", r"\(").replace(")", r"\)")):
        check_updates(data, settings(**fleet))


def test_table_batch_and_arrays_read_alike() -> None:
    table = pa.table({"key": pa.chunked_array([[5, 5], [9]]), "u": pa.array([0, 1, 2], type=pa.uint8()),
                      "v": pa.array([1, 2, 3], type=pa.int32()),
                      "op": pa.array(["add", "add", "remove"]).dictionary_encode()})
    codes = changed(GOOD, op=np.array([1, 1, 0], dtype=np.int8))
    forms = [GOOD, codes, table, table.combine_chunks().to_batches()[0], pa.record_batch(GOOD)]
    checked = [check_updates(form, settings()) for form in forms]
    for other in checked[1:]:
        assert other.keys.equals(checked[0].keys)
        for column in ("u", "v", "op"):
            np.testing.assert_array_equal(getattr(other, column), getattr(checked[0], column))
    assert checked[0].u.dtype == np.uint32 and checked[0].op.tolist() == [1, 1, 0]


def test_weights_of_removals_may_be_left_out() -> None:
    data = changed(GOOD_WEIGHTED, weight=pa.array([3, 4, None], type=pa.uint64()),
                   op=np.array(["add", "update", "remove"]))
    checked = check_updates(data, settings(weighted=True))
    assert checked.weight is not None and checked.weight.tolist() == [3, 4, 0]
    assert checked.op.tolist() == [1, 2, 0]


def test_string_keys_of_any_arrow_string_type() -> None:
    for keys in (np.array(["a", "a", "b"]), pa.array(["a", "a", "b"], type=pa.large_string()),
                 pa.array(["a", "a", "b"], type=pa.string_view())):
        checked = check_updates(changed(GOOD, key=keys), settings(keys="string"))
        assert checked.keys.type == pa.string() and checked.keys.to_pylist() == ["a", "a", "b"]


def test_hashes_are_the_published_functions() -> None:
    # SplitMix64's first output for the seed 0, and BLAKE2b-64 of the UTF-8 bytes, little-endian.
    assert int(int_key_hashes(np.array([0]))[0]) == 0xE220A8397B1DCDAF
    digest = hashlib.blake2b("tenant-ü".encode(), digest_size=8).digest()
    assert int(string_key_hashes(["tenant-ü"])[0]) == int.from_bytes(digest, "little")


# Placements computed once; a change here would move every key of every existing fleet.
@pytest.mark.parametrize("key, shards, expected", [
    (0, 8, 7), (1, 8, 1), (-1, 8, 0), (2**62, 1000, 75), ("", 8, 4), ("tenant-1", 8, 4),
    ("tenant-2", 1000, 167), ("ü", 16, 5),
])
def test_placement_never_changes(key: int | str, shards: int, expected: int) -> None:
    assert shard_of(key, shards) == expected


def test_placement_is_the_same_in_every_process() -> None:
    code = "from kelvane_ray.key_hash import shards_of; print(shards_of([f'k{i}' for i in range(50)], 7, True).tolist())"
    seen = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env={**os.environ, "PYTHONHASHSEED": seed}).stdout for seed in ("1", "2", "3")}
    assert len(seen) == 1
    assert seen.pop().strip() == str(shards_of([f"k{i}" for i in range(50)], 7, True).tolist())


@pytest.mark.parametrize("string_keys", [False, True])
def test_placement_spreads_keys_evenly(string_keys: bool) -> None:
    keys = [f"user-{i}" for i in range(40_000)] if string_keys else np.arange(40_000) * 1024
    counts = np.bincount(shards_of(keys, 8, string_keys), minlength=8)
    assert counts.min() > 0.95 * 5000 and counts.max() < 1.05 * 5000


@pytest.mark.parametrize("weighted", [False, True])
def test_partition_routes_each_key_to_its_shard_in_input_order(weighted: bool) -> None:
    rng = np.random.default_rng(5)
    n = 5000
    data = {"key": rng.integers(-50, 50, n), "u": rng.integers(0, 900, n), "v": rng.integers(0, 900, n),
            "op": rng.integers(0, 3 if weighted else 2, n)}
    if weighted:
        data["weight"] = rng.integers(0, 10, n).astype(np.uint64)
    checked = check_updates(data, settings(weighted=weighted))
    parts = partition(checked, 4)
    assert sum(b.num_rows for b in parts.values()) == n
    for shard, batch in parts.items():
        mine = np.flatnonzero([shard_of(k, 4) == shard for k in data["key"].tolist()])
        assert batch.column("key").to_pylist() == data["key"][mine].tolist()
        for column in ("u", "v", "op") + (("weight",) if weighted else ()):
            expected = np.asarray(data[column])[mine]
            if column == "weight":
                expected = np.where(data["op"][mine] == 0, 0, expected)
            assert batch.column(column).to_numpy().tolist() == expected.tolist()


@pytest.mark.parametrize("string_keys", [False, True])
def test_grouping_by_key_keeps_first_appearance_and_input_order(string_keys: bool) -> None:
    rng = np.random.default_rng(6)
    keys = rng.integers(0, 30, 2000)
    data = {"key": np.array([f"k{k}" for k in keys]) if string_keys else keys, "u": np.arange(2000) % 700,
            "v": rng.integers(0, 700, 2000), "op": np.ones(2000, dtype=np.uint8)}
    batch = partition(check_updates(data, settings(keys="string" if string_keys else "int")), 1)[0]
    grouped, count = group_by_key(batch)
    assert count == len(set(keys.tolist()))
    seen = grouped.column("key").to_pylist()
    runs = list(dict.fromkeys(seen))
    assert runs == list(dict.fromkeys(data["key"].tolist()))
    assert sum(1 for a, b in zip(seen, seen[1:]) if a != b) == len(runs) - 1
    for key in runs:
        rows = np.flatnonzero(np.asarray(data["key"]) == key)
        assert np.asarray(grouped.column("u"))[np.array(seen) == key].tolist() == (rows % 700).tolist()
    assert group_by_key(grouped)[0] is grouped
