"""The shard of a key: a hash that every process, machine and Python version computes alike.

Python's own hash() of a string changes from process to process, so it cannot place keys. Integer keys
go through the SplitMix64 finaliser (vectorised, a few nanoseconds a key); string keys through BLAKE2b
of their UTF-8 bytes, one call per distinct key.
"""

from __future__ import annotations

import hashlib
from collections.abc import Iterable

import numpy as np

_MIX1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX2 = np.uint64(0x94D049BB133111EB)


def _splitmix64(values: np.ndarray) -> np.ndarray:
    z = values.astype(np.int64).view(np.uint64) + np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * _MIX1
    z = (z ^ (z >> np.uint64(27))) * _MIX2
    return z ^ (z >> np.uint64(31))


def int_key_hashes(keys: np.ndarray) -> np.ndarray:
    """64-bit hashes of int64 keys."""
    with np.errstate(over="ignore"):
        return _splitmix64(np.asarray(keys, dtype=np.int64))


def string_key_hashes(keys: Iterable[str]) -> np.ndarray:
    """64-bit hashes of string keys."""
    return np.fromiter((int.from_bytes(hashlib.blake2b(k.encode(), digest_size=8).digest(), "little")
                        for k in keys), dtype=np.uint64)


def shards_of(keys: np.ndarray | Iterable[str], shards: int, string_keys: bool) -> np.ndarray:
    """The shard index (0 .. shards - 1) of every key, as int64."""
    hashes = string_key_hashes(keys) if string_keys else int_key_hashes(np.asarray(keys))
    indices: np.ndarray = (hashes % np.uint64(shards)).astype(np.int64)
    return indices


def shard_of(key: int | str, shards: int) -> int:
    """The shard index of one key."""
    if isinstance(key, str):
        return int(shards_of([key], shards, True)[0])
    return int(shards_of(np.array([key], dtype=np.int64), shards, False)[0])
