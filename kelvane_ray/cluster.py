"""Starting a local Ray cluster, or joining one by its address, for a fleet's shards."""

from __future__ import annotations

import os

import ray

NAMESPACE = "kelvane_ray"

# A shard holds many small graphs and analyses, and a restart loads them all at once: on 4 KiB pages
# their first writes fault once per page, which costs half of an open from checkpoints. glibc's malloc
# on transparent huge pages (where the kernel offers them on request) removes most of those faults.
_HUGE_PAGE_MALLOC = "glibc.malloc.hugetlb=1"


def shard_environment() -> dict[str, str]:
    """The environment variables a shard process starts with: glibc's malloc on transparent huge pages,
    added to the GLIBC_TUNABLES of this process unless they choose the malloc's pages themselves."""
    tunables = os.environ.get("GLIBC_TUNABLES", "")
    if "glibc.malloc.hugetlb" not in tunables:
        tunables = ":".join(filter(None, [tunables, _HUGE_PAGE_MALLOC]))
    return {"GLIBC_TUNABLES": tunables}


def join(address: str | None, num_cpus: int) -> bool:
    """Makes sure this process is connected to Ray; returns whether this call connected it.

    A process already connected keeps its cluster. Otherwise `address` (for example "auto", "host:6379"
    or "ray://host:10001") joins a running cluster, and None starts a local one with `num_cpus` CPUs,
    no dashboard, no usage statistics, and every node address on 127.0.0.1.
    """
    if ray.is_initialized():
        return False
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    if address is not None:
        ray.init(address=address, namespace=NAMESPACE)
    else:
        ray.init(num_cpus=num_cpus, include_dashboard=False, _node_ip_address="127.0.0.1", namespace=NAMESPACE)
    return True
