"""Quick start: build a graph, change it by single edges and by batches, read what changed, and keep
distances current with an incremental analysis."""

import kelvane

graph = kelvane.Graph(5)  # undirected, vertices 0..4
graph.add_edge(0, 1)
graph.add_edge(1, 2)
print("after two edges:   version", graph.version, "neighbors(1) =", graph.neighbors(1))

batch = kelvane.UpdateBatch()
batch.add(2, 3)
batch.add(3, 7)  # an id beyond the range grows the graph
batch.remove(0, 1)
graph.apply(batch)  # one batch, one version
print("after one batch:   version", graph.version, "vertices", graph.vertex_count)
for v in range(graph.vertex_count):
    print(f"  neighbors({v}) = {graph.neighbors(v)}")

graph.compact()  # fold pending corrections; rows and version stay
print("after compact:     version", graph.version, "neighbors(3) =", graph.neighbors(3))

# An analysis changes its graph through its own apply and repairs its result around the batch.
bfs = kelvane.IncrementalBFS(graph, source=1)
print("distances from 1:  ", bfs.distances)
batch = kelvane.UpdateBatch()
batch.add(1, 7)
batch.remove(2, 3)
bfs.apply(batch)
hops = ["-" if d == kelvane.IncrementalBFS.unreachable else d for d in bfs.distances]
print("after one batch:   ", hops, "version", graph.version)
