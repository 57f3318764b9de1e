"""UpdateBatch and WeightedUpdateBatch: appending, argument rules, and what consumers see."""

import pytest

import kelvane


def applied(records, vertices=4, directed=False):
    batch = kelvane.UpdateBatch()
    for kind, u, v in records:
        getattr(batch, kind)(u, v)
    graph = kelvane.Graph(vertices, directed=directed)
    graph.apply(batch)
    return graph


@pytest.mark.parametrize("records, row_of_1", [
    ([("add", 1, 2), ("remove", 1, 2)], []),
    ([("remove", 1, 2), ("add", 1, 2)], [2]),
    ([("add", 1, 2), ("add", 1, 2)], [2]),
    ([("add", 1, 2), ("remove", 1, 2), ("add", 1, 2), ("remove", 2, 1)], []),
])
def test_records_act_in_append_order(records, row_of_1):
    graph = applied(records)
    assert graph.neighbors(1) == row_of_1
    assert graph.version == 1


def test_timestamps_do_not_change_the_effect():
    a, b = kelvane.UpdateBatch(), kelvane.UpdateBatch()
    a.add(1, 2)
    b.add(1, 2, timestamp=99)
    ga, gb = kelvane.Graph(3), kelvane.Graph(3)
    ga.apply(a)
    gb.apply(b)
    assert ga.neighbors(1) == gb.neighbors(1) == [2]


def test_a_batch_can_be_applied_twice_and_to_several_graphs():
    batch = kelvane.UpdateBatch()
    batch.add(0, 1)
    batch.add(1, 2)
    first, second = kelvane.Graph(3), kelvane.Graph(3, directed=True)
    first.apply(batch)
    first.apply(batch)
    second.apply(batch)
    assert first.version == 2 and first.neighbors(1) == [0, 2]
    assert second.version == 1 and second.neighbors(1) == [2]


def test_rejected_arguments_append_nothing():
    batch = kelvane.UpdateBatch()
    for bad in ((-1, 2), (1, 2.0), (None, 1), (1, 2**32)):
        with pytest.raises(TypeError):
            batch.add(*bad)
        with pytest.raises(TypeError):
            batch.remove(*bad)
    graph = kelvane.Graph(3)
    graph.apply(batch)
    assert graph.version == 0


def test_batches_offer_nothing_beyond_appending():
    for cls, members in ((kelvane.UpdateBatch, {"add", "remove"}),
                         (kelvane.WeightedUpdateBatch, {"add", "remove", "update"})):
        public = {name for name in vars(cls) if not name.startswith("_")}
        assert public == members
        with pytest.raises(TypeError):
            len(cls())


@pytest.mark.parametrize("call, accepted", [
    (lambda b: b.add(1, 2, 5), True),
    (lambda b: b.add(1, 2, 18446744073709551615), True),
    (lambda b: b.update(1, 2, 5, timestamp=3), True),
    (lambda b: b.remove(1, 2), True),
    (lambda b: b.add(1, 2, -1), False),
    (lambda b: b.add(1, 2, 2**64), False),
    (lambda b: b.add(1, 2), False),
    (lambda b: b.update(1, 2, 1.5), False),
    (lambda b: b.remove(1, 2, 5, 6), False),
])
def test_weighted_batch_arguments(call, accepted):
    batch = kelvane.WeightedUpdateBatch()
    if accepted:
        assert call(batch) is None
    else:
        with pytest.raises(TypeError):
            call(batch)
