"""Alerts on a transaction stream: accounts that enter a 5-core (a tight cluster where everyone trades with
at least five others of it) are reported the batch they get there.

Four analyses share one graph through kelvane_ext.AnalysisGroup, so each batch reaches the graph once and
every analysis stays current; kelvane_ext.changed_vertices gives the accounts whose core number the batch
changed, so the check reads those few instead of diffing a million-entry list.

    python examples/core_alerts.py [--accounts 2000] [--batches 30] [--seed 5]
"""

from __future__ import annotations

import argparse
import random
from collections.abc import Iterator

import numpy as np

import kelvane
import kelvane_ext

ALERT_CORE = 5


def transactions(rng: random.Random, accounts: int, batches: int,
                 ring: list[int]) -> Iterator[tuple[int, kelvane.UpdateBatch]]:
    """Random trades, with a ring of accounts that trade more and more among themselves."""
    for step in range(batches):
        batch = kelvane.UpdateBatch()
        for _ in range(60):
            batch.add(rng.randrange(accounts), rng.randrange(accounts))
        for _ in range(step):
            a, b = rng.sample(ring, 2)
            batch.add(a, b)
        yield step, batch


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--accounts", type=int, default=2000)
    parser.add_argument("--batches", type=int, default=30)
    parser.add_argument("--seed", type=int, default=5)
    options = parser.parse_args()
    rng = random.Random(options.seed)

    graph = kelvane.Graph(options.accounts)
    kcore = kelvane.IncrementalKCore(graph)
    components = kelvane.IncrementalComponents(graph)
    triangles = kelvane.IncrementalTriangleCount(graph)
    pagerank = kelvane.IncrementalPageRank(graph)
    group = kelvane_ext.AnalysisGroup(graph, [kcore, components, triangles, pagerank])

    # The core number each account had at the last alert check; only changed accounts are read.
    core_seen = np.zeros(options.accounts, dtype=np.uint32)
    ring = rng.sample(range(options.accounts), 12)
    alerted: set[int] = set()
    for step, batch in transactions(rng, options.accounts, options.batches, ring):
        group.apply(batch)
        changed = kelvane_ext.changed_vertices(kcore)
        assert changed is not None  # None only before the first apply
        if len(core_seen) < graph.vertex_count:
            core_seen = np.resize(core_seen, graph.vertex_count)
        now = kelvane_ext.core_numbers(kcore, changed)
        entered = changed[(now >= ALERT_CORE) & (core_seen[changed] < ALERT_CORE)]
        core_seen[changed] = now
        for account in entered.tolist():
            alerted.add(account)
            print(f"batch {step}: ALERT account {account} entered a core of {int(core_seen[account])} "
                  f"(component of {components.component(account)}, {triangles.value()} triangles in all)")
        assert all(kelvane_ext.is_current(a) for a in group.analyses)
    # Trades only add edges, so no core number falls: the alerts name exactly the accounts that a fresh
    # decomposition of the final graph puts in a 5-core.
    fresh = kelvane.IncrementalKCore(graph).core
    assert alerted == {v for v, c in enumerate(fresh) if c >= ALERT_CORE}
    print(f"{options.batches} batches, {len(alerted)} alerts; accounts in a core of {ALERT_CORE} or more now: "
          f"{sum(1 for c in fresh if c >= ALERT_CORE)}")


if __name__ == "__main__":
    main()
