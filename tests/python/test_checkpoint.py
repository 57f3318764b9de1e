"""Checkpoints of kelvane_ext: a graph and its analyses saved and loaded back agree with the originals on
every observable value after every later batch; damaged files are refused naming their section; an
interrupted save leaves the earlier checkpoint loadable."""

import errno
import io
import os
import pathlib
import random
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

import kelvane
import kelvane_ext

# --- streams and observations ----------------------------------------------------------------------


def unweighted_batch(rng, ids, records, removals, hub=None, hub_share=0.0):
    batch = kelvane.UpdateBatch()
    for _ in range(records):
        u = hub if hub is not None and rng.random() < hub_share else rng.randrange(ids)
        v = rng.randrange(ids)
        (batch.remove if rng.random() < removals else batch.add)(u, v)
    return batch


def weighted_batch(rng, ids, records, removals):
    batch = kelvane.WeightedUpdateBatch()
    for _ in range(records):
        u, v = rng.randrange(ids), rng.randrange(ids)
        roll = rng.random()
        if roll < removals:
            batch.remove(u, v)
        elif roll < removals + 0.2:
            batch.update(u, v, rng.randrange(1, 40))
        else:
            batch.add(u, v, rng.randrange(1, 40))
    return batch


def observe_graph(graph):
    seen = {"version": graph.version, "vertex_count": graph.vertex_count}
    seen["rows"] = [graph.neighbors(u) for u in range(graph.vertex_count)]
    return seen


def observe(analysis, graph):
    """Every value the analysis shows in Python, with what it reports as changed and whether it is current."""
    name = type(analysis).__name__
    tracked = (kelvane_ext.is_current(analysis),)
    if name != "IncrementalTriangleCount":
        changed = kelvane_ext.changed_vertices(analysis)
        tracked += (None if changed is None else changed.tolist(),)
    return tracked, observe_values(analysis, graph, name)


def observe_values(analysis, graph, name):
    if name == "IncrementalBFS" or name == "IncrementalWeightedSSSP":
        return analysis.distances
    if name == "IncrementalComponents":
        return [analysis.component(v) for v in range(graph.vertex_count)], analysis.last_repaired_vertices
    if name == "IncrementalKCore":
        return analysis.core, analysis.last_repaired_vertices
    if name == "IncrementalPageRank":
        return (analysis.values, analysis.last_repaired_vertices, analysis.last_repair_iterations,
                analysis.last_residual_l1, analysis.last_residual_linf, analysis.last_full_recompute_converged)
    if name == "IncrementalTriangleCount":
        return analysis.value()
    raise AssertionError(name)


def make(kind, graph, rng):
    if kind == "bfs":
        return kelvane.IncrementalBFS(graph, rng.randrange(4))
    if kind == "components":
        return kelvane.IncrementalComponents(graph)
    if kind == "kcore":
        return kelvane.IncrementalKCore(graph)
    if kind == "pagerank":
        return kelvane.IncrementalPageRank(graph, 0.85)
    if kind == "triangles":
        return kelvane.IncrementalTriangleCount(graph)
    if kind == "sssp":
        return kelvane.IncrementalWeightedSSSP(graph, 0)
    raise AssertionError(kind)


ALL_UNWEIGHTED = ("bfs", "components", "kcore", "pagerank", "triangles")

# (label, directed, analyses, ids, records per batch, hub share, far id, fold to compact)
STREAMS = [
    ("undirected-all", False, ALL_UNWEIGHTED, 300, 120, 0.0, False, False),
    ("directed-all", True, ALL_UNWEIGHTED, 300, 120, 0.0, False, False),
    ("undirected-hubs-folded", False, ALL_UNWEIGHTED, 3000, 25000, 0.05, False, False),
    ("directed-far-compacted", True, ALL_UNWEIGHTED, 400, 600, 0.0, True, True),
] + [(f"solo-{kind}-{'directed' if d else 'undirected'}", d, (kind,), 500, 300, 0.02, True, kind == "kcore")
     for kind in ALL_UNWEIGHTED for d in (False, True)]


@pytest.mark.parametrize("label, directed, kinds, ids, records, hub_share, far, compact", STREAMS,
                         ids=[s[0] for s in STREAMS])
def test_loaded_objects_agree_with_the_originals_after_every_later_batch(tmp_path, label, directed, kinds, ids,
                                                                        records, hub_share, far, compact):
    rng = random.Random(label)
    graph = kelvane.Graph(0, directed)
    analyses = [make(kind, graph, rng) for kind in kinds]
    for step in range(5):  # mid-stream: the analyses have repaired batches before the save
        batch = unweighted_batch(rng, ids, records, 0.0 if step == 0 else 0.3, hub=1, hub_share=hub_share)
        for analysis in analyses:
            analysis.apply(batch)
    if far:
        batch = kelvane.UpdateBatch()
        batch.add(3, ids * 40 + 7)
        for analysis in analyses:
            analysis.apply(batch)
    if compact:
        graph.compact()
    path = tmp_path / "stream.kvc"
    kelvane_ext.save(path, graph, analyses)
    loaded_graph, loaded = kelvane_ext.load(path)
    assert type(loaded_graph) is kelvane.Graph
    assert [type(a) for a in loaded] == [type(a) for a in analyses]
    assert observe_graph(loaded_graph) == observe_graph(graph)
    for later in range(8):
        batch = unweighted_batch(rng, ids + 30, records if later % 3 else 12, 0.4, hub=1, hub_share=hub_share)
        for original, copy in zip(analyses, loaded):
            original.apply(batch)
            copy.apply(batch)
            assert observe(copy, loaded_graph) == observe(original, graph), (later, type(original).__name__)
        assert observe_graph(loaded_graph) == observe_graph(graph)


@pytest.mark.parametrize("directed", [False, True])
def test_weighted_graph_and_distances_agree_after_every_later_batch(tmp_path, directed):
    rng = random.Random(17 + directed)
    graph = kelvane.WeightedGraph(0, directed)
    sssp = kelvane.IncrementalWeightedSSSP(graph, 0)
    for step in range(4):
        sssp.apply(weighted_batch(rng, 400, 700, 0.0 if step == 0 else 0.2))
    path = tmp_path / "weighted.kvc"
    kelvane_ext.save(path, graph, [sssp])
    graph2, (sssp2,) = kelvane_ext.load(path)
    assert type(graph2) is kelvane.WeightedGraph and graph2.directed == directed
    for later in range(6):
        batch = weighted_batch(rng, 430, 300 if later % 2 else 10, 0.3)
        sssp.apply(batch)
        sssp2.apply(batch)
        assert sssp2.distances == sssp.distances
        assert observe_graph(graph2) == observe_graph(graph)


def test_a_graph_without_analyses_and_an_empty_graph_round_trip(tmp_path):
    for graph in (kelvane.Graph(0), kelvane.Graph(70000, True), kelvane.WeightedGraph(5)):
        kelvane_ext.save(tmp_path / "g.kvc", graph)
        loaded, analyses = kelvane_ext.load(tmp_path / "g.kvc")
        assert analyses == ()
        assert (loaded.vertex_count, loaded.version) == (graph.vertex_count, graph.version)


# --- paths, file objects, lifetimes, bad arguments ---------------------------------------------------


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


def small_graph():
    graph = kelvane.Graph(6)
    batch = kelvane.UpdateBatch()
    for u, v in [(0, 1), (1, 2), (2, 0), (3, 4)]:
        batch.add(u, v)
    graph.apply(batch)
    return graph


@pytest.mark.parametrize("as_path", [str, pathlib.Path, FsPath, lambda p: os.fsencode(str(p))],
                         ids=["str", "pathlib", "PathLike", "bytes"])
def test_paths_of_every_kind(tmp_path, as_path):
    graph = small_graph()
    bfs = kelvane.IncrementalBFS(graph, 0)
    kelvane_ext.save(as_path(tmp_path / "p.kvc"), graph, (bfs,))
    loaded, (bfs2,) = kelvane_ext.load(as_path(tmp_path / "p.kvc"))
    assert bfs2.distances == bfs.distances


class ReadOnlyStream:
    """A file object with read() and no readinto(), returning at most 1000 bytes per call."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, n):
        chunk = self.data[self.at:self.at + min(n, 1000)]
        self.at += len(chunk)
        return chunk


class ShortWriter:
    """A raw file object whose write() takes at most 3000 bytes per call."""

    def __init__(self):
        self.data = bytearray()

    def write(self, view):
        taken = bytes(view[:3000])
        self.data += taken
        return len(taken)


def test_file_objects_read_and_write_in_pieces(tmp_path):
    graph = small_graph()
    pagerank = kelvane.IncrementalPageRank(graph)
    buffer = io.BytesIO()
    kelvane_ext.save_to(buffer, graph, [pagerank])
    kelvane_ext.save(tmp_path / "same.kvc", graph, [pagerank])
    assert buffer.getvalue() == (tmp_path / "same.kvc").read_bytes()
    short = ShortWriter()
    kelvane_ext.save_to(short, graph, [pagerank])
    assert bytes(short.data) == buffer.getvalue()
    for source in (io.BytesIO(buffer.getvalue()), ReadOnlyStream(buffer.getvalue()),
                   open(tmp_path / "same.kvc", "rb", buffering=0)):
        _, (copy,) = kelvane_ext.load_from(source)
        assert copy.values == pagerank.values


def test_loaded_analyses_keep_their_graph_alive():
    graph = small_graph()
    buffer = io.BytesIO()
    kelvane_ext.save_to(buffer, graph, [kelvane.IncrementalKCore(graph), kelvane.IncrementalBFS(graph, 0)])
    buffer.seek(0)
    loaded_graph, (kcore, bfs) = kelvane_ext.load_from(buffer)
    del loaded_graph
    import gc
    gc.collect()
    batch = kelvane.UpdateBatch()
    batch.add(4, 5)
    batch.add(3, 5)
    kcore.apply(batch)
    bfs.apply(batch)
    assert kcore.core == [2, 2, 2, 2, 2, 2]
    assert bfs.distances[5] == kelvane.IncrementalBFS.unreachable


def test_bad_arguments_write_nothing(tmp_path):
    graph = small_graph()
    other = small_graph()
    target = tmp_path / "keep.kvc"
    kelvane_ext.save(target, graph)
    before = target.read_bytes()
    with pytest.raises(TypeError, match="graph must be"):
        kelvane_ext.save(target, "not a graph")
    with pytest.raises(TypeError):
        kelvane_ext.save(target, graph, 5)
    with pytest.raises(TypeError, match=r"analyses\[1\] must be one of"):
        kelvane_ext.save(target, graph, [kelvane.IncrementalBFS(graph, 0), graph])
    with pytest.raises(ValueError, match="bound to another graph"):
        kelvane_ext.save(target, graph, [kelvane.IncrementalBFS(other, 0)])
    with pytest.raises(TypeError, match="must be one of IncrementalWeightedSSSP"):
        kelvane_ext.save(target, kelvane.WeightedGraph(2), [kelvane.IncrementalBFS(graph, 0)])
    assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.kvc"]


# --- refusals -------------------------------------------------------------------------------------

HEADER = 48


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def sections(data):
    """(ordinal, tag, start, payload start, end) of each section of a checkpoint."""
    found, at = [], HEADER
    while at < len(data):
        tag = data[at:at + 8].rstrip(b"\0").decode()
        (size,) = struct.unpack_from("<Q", data, at + 8)
        found.append((len(found), tag, at, at + 24, at + 24 + size + 8))
        at += 24 + size + 8
    return found


@pytest.fixture(scope="module")
def checkpoint_bytes(tmp_path_factory):
    rng = random.Random(3)
    graph = kelvane.Graph(0, True)
    analyses = [make(kind, graph, rng) for kind in ALL_UNWEIGHTED]
    for analysis in analyses:
        analysis.apply(unweighted_batch(rng, 200, 500, 0.1))
    path = tmp_path_factory.mktemp("ck") / "full.kvc"
    kelvane_ext.save(path, graph, analyses)
    return path.read_bytes()


def good_checkpoint():
    graph = small_graph()
    buffer = io.BytesIO()
    kelvane_ext.save_to(buffer, graph, [kelvane.IncrementalKCore(graph)])
    return buffer.getvalue()


def refused(tmp_path, data, match):
    """Refused with the same message by every entry point: a path, a file object, a buffer (read in place
    and, one byte off an 8-byte boundary, by copy), and load_many with the damaged one between good ones,
    which names it and returns nothing."""
    path = tmp_path / "damaged.kvc"
    path.write_bytes(data)
    with pytest.raises(kelvane_ext.CheckpointError, match=match):
        kelvane_ext.load(path)
    with pytest.raises(kelvane_ext.CheckpointError, match=match):
        kelvane_ext.load_from(io.BytesIO(data))
    with pytest.raises(kelvane_ext.CheckpointError, match=match):
        kelvane_ext.loads(data)
    with pytest.raises(kelvane_ext.CheckpointError, match=match):
        kelvane_ext.loads(memoryview(b"\0" + data)[1:])
    good = good_checkpoint()
    blob = good + data + good
    with pytest.raises(kelvane_ext.CheckpointError, match=match) as raised:
        kelvane_ext.load_many(blob, [0, len(good), len(good) + len(data), len(blob)])
    assert raised.value.index == 1
    assert str(raised.value).startswith("checkpoint 1 of 3")


def test_the_checkpoint_has_the_documented_sections(checkpoint_bytes):
    assert checkpoint_bytes[:8] == b"\x89KVCKPT\n"
    assert [tag for _, tag, *_ in sections(checkpoint_bytes)] == [
        "graph", "outrows", "inrows", "bfs", "comps", "kcore", "pagerank", "triangle"]
    version = checkpoint_bytes[16:32].rstrip(b"\0").decode()
    assert version == kelvane_ext.__dict__.get("__version__", version)


def test_each_section_truncated_is_refused_naming_it(tmp_path, checkpoint_bytes):
    for ordinal, tag, start, payload, end in sections(checkpoint_bytes):
        for cut in {start + 5, payload + (end - payload) // 2, end - 1}:
            refused(tmp_path, checkpoint_bytes[:cut], rf"section {ordinal} \(.*\): (truncated|missing)")
        if ordinal + 1 < len(sections(checkpoint_bytes)):
            refused(tmp_path, checkpoint_bytes[:end], rf"section {ordinal + 1} \(.*\): missing|truncated")


def test_a_flipped_byte_in_each_section_is_refused_naming_it(tmp_path, checkpoint_bytes):
    rng = random.Random(11)
    for ordinal, tag, start, payload, end in sections(checkpoint_bytes):
        for at in (start + rng.randrange(24), payload + rng.randrange(end - payload)):
            damaged = bytearray(checkpoint_bytes)
            damaged[at] ^= 1 << rng.randrange(8)
            refused(tmp_path, bytes(damaged), rf"section {ordinal} \(")


def test_a_flipped_byte_in_the_file_header_is_refused(tmp_path, checkpoint_bytes):
    for at in range(HEADER):
        damaged = bytearray(checkpoint_bytes)
        damaged[at] ^= 0x04
        refused(tmp_path, bytes(damaged), "file header")


def test_a_future_version_wrong_magic_empty_and_foreign_files_are_refused(tmp_path, checkpoint_bytes):
    future = bytearray(checkpoint_bytes)
    struct.pack_into("<I", future, 8, 2)
    struct.pack_into("<I", future, 44, crc32c(bytes(future[:44])))
    refused(tmp_path, bytes(future), "format version 2 is newer")
    wrong = bytearray(checkpoint_bytes)
    wrong[1:3] = b"XX"
    refused(tmp_path, bytes(wrong), "wrong magic")
    refused(tmp_path, b"", "empty")
    refused(tmp_path, b"\x89PNG\r\n\x1a\n" + bytes(100), "wrong magic")
    refused(tmp_path, b"src,dst\n1,2\n" * 20, "wrong magic")
    refused(tmp_path, checkpoint_bytes + b"\0", "after its last section")
    # The process is fine afterwards: the undamaged bytes still load.
    kelvane_ext.load_from(io.BytesIO(checkpoint_bytes))


def test_lengths_that_disagree_with_the_graph_are_refused(tmp_path):
    """A section rewritten with a consistent checksum but a wrong length is caught by the field checks."""
    graph = small_graph()
    bfs = kelvane.IncrementalBFS(graph, 0)
    buffer = io.BytesIO()
    kelvane_ext.save_to(buffer, graph, [bfs])
    data = bytearray(buffer.getvalue())
    ordinal, tag, start, payload, end = sections(bytes(data))[2]
    assert tag == "bfs"
    # The distances array's count (after source, fallback fraction, affected count) grows past n.
    struct.pack_into("<Q", data, payload + 24, 7)
    size = end - 8 - payload
    struct.pack_into("<I", data, end - 8, crc32c(bytes(data[payload:payload + size])))
    refused(tmp_path, bytes(data), r"section 2 \(analysis 0\): array distances")


# --- checkpoints in memory: loads and load_many ----------------------------------------------------

def mixed_checkpoints():
    """Checkpoints of every kind, each with the objects it was saved from."""
    rng = random.Random(5)
    saved = []
    for directed in (False, True):
        for kinds in (ALL_UNWEIGHTED, ("kcore", "pagerank"), ()):
            graph = kelvane.Graph(0, directed)
            analyses = [make(kind, graph, rng) for kind in kinds]
            batch = unweighted_batch(rng, 150, 300, 0.0)
            (kelvane_ext.AnalysisGroup(graph, analyses) if analyses else graph).apply(batch)
            saved.append((graph, analyses, False))
        weighted = kelvane.WeightedGraph(0, directed)
        sssp = make("sssp", weighted, rng)
        sssp.apply(weighted_batch(rng, 80, 200, 0.0))
        saved.append((weighted, [sssp], False))
    graph = kelvane.Graph(0)
    members = [make(kind, graph, rng) for kind in ("bfs", "kcore")]
    group = kelvane_ext.AnalysisGroup(graph, members)
    group.apply(unweighted_batch(rng, 100, 200, 0.0))
    saved.append((graph, members, group))
    blobs = []
    for graph, analyses, group in saved:
        buffer = io.BytesIO()
        if group:
            kelvane_ext.save_to(buffer, group)
        else:
            kelvane_ext.save_to(buffer, graph, analyses)
        blobs.append(buffer.getvalue())
    return saved, blobs


def agree(loaded, graph, analyses):
    loaded_graph, loaded_analyses = loaded
    if isinstance(loaded_analyses, kelvane_ext.AnalysisGroup):
        loaded_analyses = loaded_analyses.analyses
    assert type(loaded_graph) is type(graph) and observe_graph(loaded_graph) == observe_graph(graph)
    assert [type(a) for a in loaded_analyses] == [type(a) for a in analyses]
    for copy, original in zip(loaded_analyses, analyses):
        assert observe(copy, loaded_graph) == observe(original, graph)


def test_loads_takes_any_contiguous_buffer_and_gives_what_load_from_gives():
    import numpy as np
    import pyarrow as pa
    saved, blobs = mixed_checkpoints()
    for (graph, analyses, _), blob in zip(saved, blobs):
        for form in (blob, bytearray(blob), memoryview(blob), np.frombuffer(blob, np.uint8), pa.py_buffer(blob),
                     memoryview(b"\0" * 3 + blob)[3:]):
            agree(kelvane_ext.loads(form), graph, analyses)
        agree(kelvane_ext.load_from(io.BytesIO(blob)), graph, analyses)
    with pytest.raises(TypeError, match="bytes-like"):
        kelvane_ext.loads("not bytes")
    with pytest.raises(TypeError, match="bytes-like"):
        kelvane_ext.loads(memoryview(blobs[0])[::2])


def test_load_many_loads_every_checkpoint_of_one_buffer():
    import numpy as np
    import pyarrow as pa
    saved, blobs = mixed_checkpoints()
    column = pa.array(blobs, type=pa.large_binary())
    offsets = np.frombuffer(column.buffers()[1], np.int64)
    loaded = kelvane_ext.load_many(column.buffers()[2], offsets)
    assert len(loaded) == len(saved)
    for i, (graph, analyses, _) in enumerate(saved):
        agree(loaded[i], graph, analyses)
        assert loaded[i] is loaded[i] and loaded[i - len(saved)] is loaded[i]
    # The objects outlive the sequence; taken ones are forgotten by it.
    first = loaded.take(0)
    with pytest.raises(ValueError, match="taken"):
        loaded[0]
    with pytest.raises(IndexError):
        loaded[len(saved)]
    del loaded
    agree(first, saved[0][0], saved[0][1])
    # Offsets as a list, and a slice of a column whose offsets do not start at 0.
    part = column.slice(2, 3)
    start = part.offset
    sliced = kelvane_ext.load_many(part.buffers()[2], offsets[start:start + 4].tolist())
    for i in range(3):
        agree(sliced[i], saved[2 + i][0], saved[2 + i][1])
    assert len(kelvane_ext.load_many(b"", [0])) == 0


def test_load_many_refuses_checkpoints_of_other_classes_than_expected():
    saved, blobs = mixed_checkpoints()
    blob = b"".join(blobs[1:3])  # (kcore, pagerank) on a Graph, then a Graph without analyses
    offsets = [0, len(blobs[1]), len(blob)]
    kcore_pagerank = [kelvane.IncrementalKCore, kelvane.IncrementalPageRank]
    assert len(kelvane_ext.load_many(blob, offsets[:2], graph=kelvane.Graph, analyses=kcore_pagerank)) == 1
    with pytest.raises(kelvane_ext.CheckpointError, match="other analyses than the expected") as raised:
        kelvane_ext.load_many(blob, offsets, graph=kelvane.Graph, analyses=kcore_pagerank)
    assert raised.value.index == 1
    with pytest.raises(kelvane_ext.CheckpointError, match="other analyses") as raised:
        kelvane_ext.load_many(blob, offsets, analyses=kcore_pagerank[::-1])
    assert raised.value.index == 0
    with pytest.raises(kelvane_ext.CheckpointError, match="another kind of graph") as raised:
        kelvane_ext.load_many(blob, offsets, graph=kelvane.WeightedGraph)
    assert raised.value.index == 0
    with pytest.raises(TypeError, match="kelvane class"):
        kelvane_ext.load_many(blob, offsets, analyses=[int])


@pytest.mark.parametrize("offsets, error, match", [
    ([], ValueError, "at least one"),
    ([0, 16, 8], ValueError, "ascend"),
    ([-8, 0], ValueError, "negative"),
    ([0, 10**9], ValueError, "past the"),
    ([[0, 1]], TypeError, "one-dimensional"),
    ("text", TypeError, "one-dimensional|integers|could not convert"),
])
def test_load_many_refuses_bad_offsets(offsets, error, match):
    with pytest.raises(error, match=match):
        kelvane_ext.load_many(good_checkpoint(), offsets)


# --- interrupted saves -----------------------------------------------------------------------------

CHILD = r"""
import sys, kelvane, kelvane_ext
graph = kelvane.Graph(0)
batch = kelvane.UpdateBatch()
for i in range(int(sys.argv[2])):
    batch.add(i % 200000, (i * 7919) % 200000)
graph.apply(batch)
pagerank = kelvane.IncrementalPageRank(graph)
print("ready", flush=True)
while True:
    kelvane_ext.save(sys.argv[1], graph, [pagerank])
"""


def test_a_save_killed_mid_write_leaves_the_earlier_checkpoint(tmp_path):
    target = tmp_path / "ck.kvc"
    graph = small_graph()
    bfs = kelvane.IncrementalBFS(graph, 0)
    kelvane_ext.save(target, graph, [bfs])
    earlier = target.read_bytes()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(target), "2000000"], stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        deadline = time.monotonic() + 60
        while not any(p.name.startswith(".ck.kvc.tmp-") for p in tmp_path.iterdir()):
            assert time.monotonic() < deadline
            time.sleep(0.0005)
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
    data = target.read_bytes()
    loaded, analyses = kelvane_ext.load(target)  # the earlier checkpoint or one of the child's, whole
    if data == earlier:
        assert analyses[0].distances == bfs.distances
    else:
        assert type(analyses[0]) is kelvane.IncrementalPageRank and loaded.vertex_count == 200000


FULL_DISK = r"""
import errno, os, sys, kelvane, kelvane_ext
folder = sys.argv[1]
target = os.path.join(folder, "ck.kvc")
small = kelvane.Graph(10)
small.add_edge(1, 2)
kelvane_ext.save(target, small, [kelvane.IncrementalBFS(small, 1)])
large = kelvane.Graph(0)
batch = kelvane.UpdateBatch()
for i in range(300000):
    batch.add(i, i + 1)
large.apply(batch)
try:
    kelvane_ext.save(target, large)
except OSError as error:
    assert error.errno == errno.ENOSPC, error
    assert error.filename == target, error.filename
else:
    raise AssertionError("the save fit")
graph, (bfs,) = kelvane_ext.load(target)
assert bfs.distances[2] == 1 and graph.vertex_count == 10
assert os.listdir(folder) == ["ck.kvc"], os.listdir(folder)
print("ok")
"""


def test_a_full_disk_leaves_the_earlier_checkpoint(tmp_path):
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("unshare or mount is missing")
    folder = tmp_path / "small"
    folder.mkdir()
    script = f'mount -t tmpfs -o size=1m tmpfs "{folder}" && exec "{sys.executable}" -c "$0" "{folder}"'
    # A namespace of its own with private mounts; where the root cannot be made private (a chroot),
    # one that keeps the propagation, which is only safe when no mount here is shared.
    for propagation in ("private", "unchanged"):
        if propagation == "unchanged" and "shared:" in pathlib.Path("/proc/self/mountinfo").read_text():
            pytest.skip("mounts here are shared and the root cannot be made private")
        probe = subprocess.run(["unshare", "-m", "--propagation", propagation, "sh", "-c",
                                f'mount -t tmpfs -o size=1m tmpfs "{folder}"'], capture_output=True)
        if probe.returncode == 0:
            break
    else:
        pytest.skip("no tmpfs mount in a private mount namespace here: " + probe.stderr.decode().strip())
    result = subprocess.run(["unshare", "-m", "--propagation", propagation, "sh", "-c", script, FULL_DISK],
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"ok\n"


def test_a_folder_without_write_permission_raises_oserror_with_the_path(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    target = folder / "ck.kvc"
    graph = small_graph()
    kelvane_ext.save(target, graph)
    before = target.read_bytes()
    folder.chmod(0o500)
    try:
        try:
            (folder / "probe").write_bytes(b"")
        except PermissionError:
            pass
        else:
            pytest.skip("permissions do not bind here (root)")
        graph.add_edge(4, 5)
        with pytest.raises(PermissionError) as raised:
            kelvane_ext.save(target, graph)
        assert raised.value.errno == errno.EACCES and raised.value.filename == str(target)
        assert target.read_bytes() == before
    finally:
        folder.chmod(0o700)


class Misbehaving:
    """A file object whose write() or readinto() answers what no file should."""

    def __init__(self, answer):
        self.answer = answer

    def write(self, view):
        return self.answer

    def readinto(self, view):
        return self.answer

    def read(self, n):
        return self.answer


@pytest.mark.parametrize("answer", [None, -1, 0, 10**12, "text", 2.5])
def test_misbehaving_file_objects_raise_and_the_process_goes_on(answer):
    graph = small_graph()
    with pytest.raises((ValueError, TypeError)):
        kelvane_ext.save_to(Misbehaving(answer), graph)
    with pytest.raises((ValueError, TypeError, kelvane_ext.CheckpointError)):
        kelvane_ext.load_from(Misbehaving(answer))
    with pytest.raises(AttributeError):
        kelvane_ext.save_to(object(), graph)
    with pytest.raises(TypeError):
        kelvane_ext.load(None)
    buffer = io.BytesIO()
    kelvane_ext.save_to(buffer, graph)
    buffer.seek(0)
    assert kelvane_ext.load_from(buffer)[0].neighbors(0) == graph.neighbors(0)


@pytest.mark.parametrize("directed", [False, True])
def test_a_group_saves_and_loads_as_a_whole(tmp_path, directed):
    rng = random.Random(31 + directed)
    graph = kelvane.Graph(0, directed)
    members = [make(kind, graph, rng) for kind in ALL_UNWEIGHTED]
    group = kelvane_ext.AnalysisGroup(graph, members)
    for step in range(4):
        group.apply(unweighted_batch(rng, 300, 400, 0.0 if step == 0 else 0.3, hub=1, hub_share=0.05))
    kelvane_ext.save(tmp_path / "group.kvc", group)
    graph2, group2 = kelvane_ext.load(tmp_path / "group.kvc")
    assert type(group2) is kelvane_ext.AnalysisGroup and group2.graph is graph2
    assert [type(a) for a in group2.analyses] == [type(a) for a in members]
    for later in range(6):
        batch = unweighted_batch(rng, 330, 200 if later % 2 else 15, 0.4, hub=1, hub_share=0.05)
        group.apply(batch)
        group2.apply(batch)
        for original, copy in zip(members, group2.analyses):
            assert observe(copy, graph2) == observe(original, graph), (later, type(original).__name__)
        assert observe_graph(graph2) == observe_graph(graph)
    with pytest.raises(ValueError, match="give no analyses"):
        kelvane_ext.save(tmp_path / "group.kvc", group, members[:1])
    # Saved without the group, the same members come back as a tuple.
    kelvane_ext.save(tmp_path / "plain.kvc", graph, members)
    assert isinstance(kelvane_ext.load(tmp_path / "plain.kvc")[1], tuple)


def test_a_weighted_group_saves_and_loads_as_a_whole(tmp_path):
    rng = random.Random(41)
    graph = kelvane.WeightedGraph(0)
    group = kelvane_ext.AnalysisGroup(graph, [kelvane.IncrementalWeightedSSSP(graph, 0)])
    group.apply(weighted_batch(rng, 200, 500, 0.0))
    buffer = io.BytesIO()
    kelvane_ext.save_to(buffer, group)
    buffer.seek(0)
    graph2, group2 = kelvane_ext.load_from(buffer)
    batch = weighted_batch(rng, 220, 50, 0.3)
    group.apply(batch)
    group2.apply(batch)
    assert group2.analyses[0].distances == group.analyses[0].distances
