"""Filling batches from Python: nanoseconds per call of each append method of UpdateBatch and
WeightedUpdateBatch, called with plain ints in a loop over prepared argument tuples, next to the same loop
calling nothing and calling a Python function that does nothing.

Each row is the whole loop divided by its calls (a fresh batch each run, so the batch's growth is counted),
in the thread's CPU time, which a busy machine does not inflate by descheduling the loop; many short runs,
so that their median and minimum are those of quiet moments. The call itself costs the row minus "loop
alone".
"""

from __future__ import annotations

import gc
import time

import numpy as np

import harness
import kelvane


def nothing(u, v):
    pass


def loops():
    """(name, build the target, loop over the rows calling it) for every measured loop."""
    def two(target_of):
        def loop(target, pairs, triples):
            call = target_of(target)
            for u, v in pairs:
                call(u, v)
        return loop

    def three(target_of):
        def loop(target, pairs, triples):
            call = target_of(target)
            for u, v, w in triples:
                call(u, v, w)
        return loop

    def attribute_add(batch, pairs, triples):
        for u, v in pairs:
            batch.add(u, v)

    def loop_alone(target, pairs, triples):
        for u, v in pairs:
            pass

    return [
        ("loop alone", lambda: None, loop_alone),
        ("Python function f(u, v)", lambda: None, two(lambda _: nothing)),
        ("UpdateBatch.add(u, v)", kelvane.UpdateBatch, two(lambda b: b.add)),
        ("UpdateBatch.add(u, v), looked up each call", kelvane.UpdateBatch, attribute_add),
        ("UpdateBatch.remove(u, v)", kelvane.UpdateBatch, two(lambda b: b.remove)),
        ("WeightedUpdateBatch.add(u, v, w)", kelvane.WeightedUpdateBatch, three(lambda b: b.add)),
        ("WeightedUpdateBatch.update(u, v, w)", kelvane.WeightedUpdateBatch, three(lambda b: b.update)),
        ("WeightedUpdateBatch.remove(u, v)", kelvane.WeightedUpdateBatch, two(lambda b: b.remove)),
    ]


def run(report: harness.Report, options) -> None:
    calls = 1 << max(10, options.scale - 2)
    n = 1 << options.scale
    rng = np.random.default_rng(5)
    ids = rng.integers(0, n, size=(calls, 2), dtype=np.uint32)
    weights = harness.edge_weights(calls)
    pairs = [tuple(row) for row in ids.tolist()]
    triples = [(u, v, w) for (u, v), w in zip(pairs, weights.tolist())]
    case = f"fill from Python, {calls / 1e6:.1f}M calls, plain ints"
    for name, make, loop in loops():
        timing = harness.measure(lambda target: loop(target, pairs, triples), repeats=max(21, options.repeats),
                                 setup=make, clock=time.thread_time)
        per_call = [t / calls * 1e9 for t in (timing.median, timing.minimum, timing.maximum)]
        report.add("batch_fill", case, name, value=per_call[0], unit="ns/call",
                   note=f"{per_call[1]:.1f}..{per_call[2]:.1f}")
        gc.collect()
