"""A memory cgroup made for one test and removed after it, so that a child process can be given less
memory than the machine has: past the limit the kernel kills the child, where an address-space limit
would only refuse mappings. Works with the v1 memory controller and with the unified v2 hierarchy."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import time
from pathlib import Path


def _own_memory_cgroup() -> tuple[Path, str]:
    entries = Path("/proc/self/cgroup").read_text().splitlines()
    for line in entries:
        _, controllers, where = line.split(":", 2)
        if "memory" in controllers.split(","):
            return Path("/sys/fs/cgroup/memory") / where.lstrip("/"), "memory.limit_in_bytes"
    for line in entries:
        if line.startswith("0::"):
            return Path("/sys/fs/cgroup") / line[3:].lstrip("/"), "memory.max"
    raise OSError("this process belongs to no memory cgroup")


@contextlib.contextmanager
def memory_cgroup(limit_bytes: int):
    """Yields a function that runs `python -c code args...` inside a fresh cgroup limited to limit_bytes.
    Raises OSError where no cgroup can be made (no permission, no memory controller)."""
    base, limit_file = _own_memory_cgroup()
    path = base / f"kelvane-test-{os.getpid()}-{time.monotonic_ns()}"
    path.mkdir()
    try:
        (path / limit_file).write_text(str(limit_bytes))
        procs = str(path / "cgroup.procs")

        def enter() -> None:
            with open(procs, "w") as members:
                members.write(str(os.getpid()))

        def run(code: str, *args: object, timeout: float = 120) -> subprocess.CompletedProcess[str]:
            return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                                  timeout=timeout, preexec_fn=enter)

        yield run
    finally:
        for _ in range(100):  # the last member leaves the cgroup shortly after it exits
            try:
                path.rmdir()
                break
            except OSError:
                time.sleep(0.05)
