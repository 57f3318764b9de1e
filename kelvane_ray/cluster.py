"""Starting a local Ray cluster, or joining one by its address, for a fleet's shards."""

from __future__ import annotations

import os

import ray

NAMESPACE = "kelvane_ray"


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
