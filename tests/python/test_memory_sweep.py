"""Calls sized across a memory cgroup's limit (memory_sweep.py): every child either finishes or raises
MemoryError with its objects as they were; the kernel kills none. The default run tries a few sizes
around the window at 256 MiB; KELVANE_MEMORY_SWEEP=wide sweeps 0.3 to 1.2 of what fits in steps of
0.05, at 256 MiB and 1 GiB."""

from __future__ import annotations

import os

import pytest

import memory_sweep
from memory_cgroup import memory_cgroup

MIB = 1 << 20
WIDE = os.environ.get("KELVANE_MEMORY_SWEEP") == "wide"
LIMITS_MIB = (256, 1024) if WIDE else (256,)
FACTORS = memory_sweep.WIDE_FACTORS if WIDE else memory_sweep.DEFAULT_FACTORS

pytestmark = pytest.mark.skipif(bool(os.environ.get("KELVANE_SANITIZED")),
                                reason="under AddressSanitizer every array lives on the heap, written in full")


@pytest.fixture(scope="module", params=LIMITS_MIB, ids=[f"{limit}MiB" for limit in LIMITS_MIB])
def limited(request):
    try:
        with memory_cgroup(request.param * MIB) as run:
            yield request.param, run
    except OSError as error:
        pytest.skip(f"no memory cgroup can be made here: {error}")


@pytest.mark.parametrize("name", list(memory_sweep.CASES))
def test_no_child_is_killed_across_the_limit(limited, name):
    limit, run = limited
    sizes = sorted({memory_sweep.size_of(name, limit * MIB, factor) for factor in FACTORS})
    outcomes = {size: memory_sweep.run_case(run, name, size) for size in sizes}
    bad = {size: outcome for size, outcome in outcomes.items() if outcome not in ("done", "MemoryError")}
    assert not bad, f"{name} at {limit} MiB: {outcomes}"
