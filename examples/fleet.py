"""Many graphs on Ray: one graph per account, kept current by a fleet of shards, reopened after a stop.

    python examples/fleet.py [--shards 2] [--accounts 2000] [--calls 6] [--folder DIR]

Every account (a string key) owns an undirected graph of the parties it trades with. A stream of
columnar calls adds and removes trades for many accounts at once; the fleet spreads the accounts over
its shards (Ray actors, one local cluster on 127.0.0.1), applies each call as one batch per account and
keeps triangles, components and core numbers current. Everything a shard applies is first made durable
in its changelog under --folder (a temporary folder by default), so after the fleet and its cluster
stop, Fleet.open brings every account back with the same results.
"""

from __future__ import annotations

import argparse
import tempfile
from collections.abc import Iterator

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from kelvane_ray import Fleet


def trade_calls(accounts: int, calls: int, rows: int, seed: int = 7) -> Iterator[pa.Table]:
    """Seeded calls: a few busy accounts and many quiet ones, a tenth of the rows removing a trade."""
    rng = np.random.default_rng(seed)
    names = np.array([f"account-{i:05d}" for i in range(accounts)])
    weights = 1.0 / np.arange(1, accounts + 1) ** 0.8  # busy accounts first
    weights /= weights.sum()
    for _ in range(calls):
        owner = rng.choice(accounts, size=rows, p=weights)
        parties = 8 + (owner < accounts // 50) * 200  # the busy ones trade with many more parties
        u = (rng.random(rows) * parties).astype(np.int64)
        v = (rng.random(rows) * parties).astype(np.int64)
        op = np.where(rng.random(rows) < 0.1, "remove", "add")
        yield pa.table({"key": names[owner], "u": u, "v": v, "op": op})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--accounts", type=int, default=2000)
    parser.add_argument("--calls", type=int, default=6)
    parser.add_argument("--rows", type=int, default=20_000, help="rows per call")
    parser.add_argument("--folder", default="", help="where the fleet keeps its changelog (default: a temporary one)")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="fleet-") as scratch:
        folder = options.folder or f"{scratch}/fleet"
        analyses = ["triangles", "components", "kcore"]
        with Fleet.create(folder, analyses, shards=options.shards, keys="string") as fleet:
            done = fleet.ingest_stream(trade_calls(options.accounts, options.calls, options.rows),
                                       total_rows=options.calls * options.rows)
            print(f"{sum(d.rows for d in done):,} updates in {len(done)} calls over {options.shards} shards")
            for shard in fleet.status().to_pylist():
                print(f"  shard {shard['shard']}: {shard['keys']:,} accounts, {shard['edges']:,} edges, changelog of "
                      f"{shard['changelog_records']} records ({shard['changelog_rows']:,} rows) up to call "
                      f"{shard['last_sequence']}, snapshot at call {shard['snapshot_sequence']}")
            summary = fleet.summary()
        busiest = summary.take(pc.sort_indices(summary, sort_keys=[("triangles", "descending")])).slice(0, 5)
        print("accounts with the most triangles:")
        for row in busiest.select(["key", "vertices", "edges", "triangles", "components", "largest_core"]).to_pylist():
            print("  " + ", ".join(f"{name} {value}" for name, value in row.items()))
        # The fleet and its Ray cluster are gone; the changelog brings every account back.
        with Fleet.open(folder) as reopened:
            again = reopened.summary()
            assert again.equals(summary), "the reopened fleet differs"
            print(f"reopened from {folder}: the same results for all {again.num_rows:,} accounts")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
