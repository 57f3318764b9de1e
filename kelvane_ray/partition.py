"""Splitting one call's checked updates into each shard's rows, and a shard's rows into runs by key.

The fleet's driver only routes: a hash per row (integer keys) or per distinct key (string keys) and a
radix sort of the rows by shard (a small integer), so the serial part of a call stays short. Each shard
then groups its own rows by key (keys in the order of their first row, each key's rows in input order)
in parallel with the others, which is what makes one run per key, and so one batch per key.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .changelog import record_schema
from .key_hash import shards_of
from .updates import Updates


def partition(updates: Updates, shards: int) -> dict[int, pa.RecordBatch]:
    """Each shard's rows in input order; shards without rows are left out."""
    string_keys = pa.types.is_string(updates.keys.type)
    schema = record_schema(string_keys, updates.weight is not None)
    small = np.uint8 if shards <= 1 << 8 else np.uint16 if shards <= 1 << 16 else np.int64
    if string_keys:
        encoded = updates.keys.dictionary_encode()
        unique_shards = shards_of(encoded.dictionary.to_pylist(), shards, True).astype(small)
        row_shards = unique_shards[encoded.indices.to_numpy(zero_copy_only=False)]
    else:
        int_keys = updates.keys.to_numpy()
        row_shards = shards_of(int_keys, shards, False).astype(small)  # hashing every row beats finding uniques
    order = np.argsort(row_shards, kind="stable")  # a radix sort for 8 and 16 bits
    bounds = np.concatenate([[0], np.cumsum(np.bincount(row_shards, minlength=shards))])
    # One gather per column; each shard's rows are then a contiguous view, which Arrow wraps without a
    # copy and Ray ships without the rest (an Arrow slice would ship its whole parent buffer).
    numeric = [updates.u[order], updates.v[order], updates.op[order]]
    if updates.weight is not None:
        numeric.append(updates.weight[order])
    sorted_keys = None if string_keys else int_keys[order]
    batches = {}
    for shard in range(shards):
        lo, hi = int(bounds[shard]), int(bounds[shard + 1])
        if lo == hi:
            continue
        keys = updates.keys.take(pa.array(order[lo:hi])) if sorted_keys is None else pa.array(sorted_keys[lo:hi])
        batches[shard] = pa.record_batch([keys, *(pa.array(column[lo:hi]) for column in numeric)], schema=schema)
    return batches


def group_by_key(batch: pa.RecordBatch) -> tuple[pa.RecordBatch, int]:
    """The rows grouped by key (keys in the order of their first row, each key's rows in their order), and
    the number of keys."""
    encoded = pc.dictionary_encode(batch.column("key"))
    codes = encoded.indices.to_numpy(zero_copy_only=False)
    if (np.diff(codes) >= 0).all():
        return batch, len(encoded.dictionary)  # grouped already: codes number the keys by first row
    return batch.take(pa.array(np.argsort(codes, kind="stable"))), len(encoded.dictionary)
