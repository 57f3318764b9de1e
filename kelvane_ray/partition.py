"""Splitting one call's checked updates into each shard's rows, grouped by key.

Keys keep the order of their first row, and each key's rows their input order, so every shard can
cut its rows into one batch per key. Costs one dictionary encoding of the keys, one hash per distinct key
and one stable sort of the rows.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa

from .changelog import record_schema
from .key_hash import shards_of
from .updates import Updates


def partition(updates: Updates, shards: int) -> tuple[dict[int, pa.RecordBatch], int]:
    """Each shard's rows (shards without rows are left out) as log records of that shard, and the number
    of distinct keys."""
    string_keys = pa.types.is_string(updates.keys.type)
    schema = record_schema(string_keys, updates.weight is not None)
    encoded = updates.keys.dictionary_encode()
    codes = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64)
    uniques = encoded.dictionary
    unique_shards = shards_of(uniques.to_pylist() if string_keys else uniques.to_numpy(), shards, string_keys)
    # Sorting the rows by (shard, first appearance of the key) in one stable pass.
    rank = np.empty(len(uniques), dtype=np.int64)
    rank[np.argsort(unique_shards, kind="stable")] = np.arange(len(uniques))
    order = np.argsort(rank[codes], kind="stable")
    bounds = np.searchsorted(unique_shards[codes][order], np.arange(shards + 1))
    batches = {}
    for shard in range(shards):
        rows = order[bounds[shard]:bounds[shard + 1]]
        if len(rows) == 0:
            continue
        columns = [updates.keys.take(pa.array(rows)), pa.array(updates.u[rows]), pa.array(updates.v[rows]),
                   pa.array(updates.op[rows])]
        if updates.weight is not None:
            columns.append(pa.array(updates.weight[rows]))
        batches[shard] = pa.record_batch(columns, schema=schema)
    return batches, len(uniques)
