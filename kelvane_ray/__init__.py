"""Many independent kelvane graphs, one per key, kept current on a Ray cluster with a durable changelog.

    from kelvane_ray import Fleet
    with Fleet.create("fleet-data", ["triangles", "components"], shards=4) as fleet:
        fleet.ingest({"key": keys, "u": u, "v": v, "op": ops})
        fleet.summary()

Built only on the public surface of the kelvane module. `Fleet` needs Ray; the changelog, the checks of
updates and the shards themselves (`kelvane_ray.shard`) do not, and import without it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .errors import ChangelogError, FleetError, QueryTimeout, StorageError, UpdateError, WriterError
from .settings import ANALYSES

if TYPE_CHECKING:
    from .fleet import Fleet
    from .pipeline import Ingested

__all__ = ["ANALYSES", "ChangelogError", "Fleet", "FleetError", "Ingested", "QueryTimeout", "StorageError",
           "UpdateError", "WriterError"]


def __getattr__(name: str) -> Any:
    if name == "Fleet":
        from .fleet import Fleet
        return Fleet
    if name == "Ingested":
        from .pipeline import Ingested
        return Ingested
    raise AttributeError(f"module 'kelvane_ray' has no attribute {name!r}")
