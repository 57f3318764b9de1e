"""A temporarily lowered address-space limit, so that huge but valid sizes fail fast with MemoryError.

Under the sanitizers (KELVANE_SANITIZED) the limit cannot be used, since AddressSanitizer reserves far
more address space than any limit would allow; scripts/dev caps single allocations there instead.
"""

import contextlib
import os
import resource

SANITIZED = bool(os.environ.get("KELVANE_SANITIZED"))
HEADROOM = 1536 << 20


def mapped_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize in /proc/self/status")


@contextlib.contextmanager
def limited(headroom=HEADROOM):
    """Lets the process map at most `headroom` more bytes than it has mapped now."""
    if SANITIZED:
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = mapped_bytes() + headroom
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
