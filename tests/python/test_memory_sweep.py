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


# The builds on a team once wrote more than they checked by a share of their peak, which the margins
# and the reclaimable page cache absorb at 256 MiB: the default run also crosses their window at 1 GiB.
TEAM_BUILDS = [name for name in memory_sweep.CASES if name.startswith("kelvane_ext.from_numpy_edges threads")]
TEAM_FACTORS = (0.95, 1.1)


def cgroup_of(limit):
    try:
        with memory_cgroup(limit * MIB) as run:
            yield limit, run
    except OSError as error:
        pytest.skip(f"no memory cgroup can be made here: {error}")


@pytest.fixture(scope="module", params=LIMITS_MIB, ids=[f"{limit}MiB" for limit in LIMITS_MIB])
def limited(request):
    yield from cgroup_of(request.param)


@pytest.fixture(scope="module")
def limited_1gib():
    yield from cgroup_of(1024)


def check_sweep(limited, name, factors):
    limit, run = limited
    sizes = sorted({memory_sweep.size_of(name, limit * MIB, factor) for factor in factors})
    outcomes = {size: memory_sweep.run_case(run, name, size) for size in sizes}
    bad = {size: outcome for size, outcome in outcomes.items() if outcome not in ("done", "MemoryError")}
    assert not bad, f"{name} at {limit} MiB: {outcomes}"


@pytest.mark.parametrize("name", list(memory_sweep.CASES))
def test_no_child_is_killed_across_the_limit(limited, name):
    check_sweep(limited, name, FACTORS)


@pytest.mark.skipif(WIDE, reason="the wide sweep runs every case at 1 GiB")
@pytest.mark.parametrize("name", TEAM_BUILDS)
def test_no_team_build_is_killed_across_1gib(limited_1gib, name):
    check_sweep(limited_1gib, name, TEAM_FACTORS)
