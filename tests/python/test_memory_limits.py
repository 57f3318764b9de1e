"""Memory exhaustion: each scenario of memory_scenarios.py runs in its own interpreter under a lowered
address-space limit; huge counts and ids raise MemoryError and every object stays usable afterwards.
The resident_ scenarios grow sparse ranges and bound the resident memory that costs."""

import os
import subprocess
import sys

import pytest

import memory_scenarios

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.skipif(bool(os.environ.get("KELVANE_SANITIZED")),
                    reason="AddressSanitizer reserves more address space than the limit allows, and keeps "
                           "every array on its checked heap")
@pytest.mark.parametrize("name", [name for name in memory_scenarios.SCENARIOS if memory_scenarios.available(name)])
def test_memory_exhaustion(name):
    result = subprocess.run([sys.executable, os.path.join(HERE, "memory_scenarios.py"), name],
                            capture_output=True, text=True, timeout=300, cwd=HERE)
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr
