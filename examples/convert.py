"""Convert graphs to and from networkx and SciPy sparse matrices, and check that the round trips agree."""

from __future__ import annotations

import networkx as nx
import numpy as np
import scipy.sparse

import kelvane


def from_networkx(nx_graph: nx.Graph) -> kelvane.Graph:
    """A kelvane graph with the networkx graph's integer nodes and edges, built in one batch."""
    edges = np.array(list(nx_graph.edges), dtype=np.uint32).reshape(-1, 2)
    graph = kelvane.from_numpy_edges(edges, directed=nx_graph.is_directed())
    last = max(nx_graph.nodes, default=-1)
    if last >= graph.vertex_count:
        graph.remove_edge(last, last)  # isolated nodes at the end: a removal grows the range, adds nothing
    return graph


def to_networkx(graph: kelvane.Graph, directed: bool = False) -> nx.Graph:
    """A networkx graph with every vertex id of the range and every edge (pass directed as built)."""
    nx_graph = nx.DiGraph() if directed else nx.Graph()
    nx_graph.add_nodes_from(range(graph.vertex_count))
    nx_graph.add_edges_from((u, v) for u in range(graph.vertex_count) for v in graph.neighbors(u))
    return nx_graph


def to_scipy_csr(graph: kelvane.Graph) -> scipy.sparse.csr_array:
    """The adjacency matrix: row u holds a 1 at every out-neighbour (both triangles when undirected)."""
    rows = [graph.neighbors(u) for u in range(graph.vertex_count)]
    indptr = np.zeros(graph.vertex_count + 1, dtype=np.int64)
    np.cumsum([len(r) for r in rows], out=indptr[1:])
    indices = np.fromiter((v for r in rows for v in r), dtype=np.int64, count=int(indptr[-1]))
    n = graph.vertex_count
    return scipy.sparse.csr_array((np.ones(len(indices), dtype=np.int8), indices, indptr), shape=(n, n))


def from_scipy(matrix: scipy.sparse.sparray, directed: bool = False) -> kelvane.Graph:
    """A graph with an edge per stored entry; undirected graphs read the upper triangle and the diagonal."""
    return kelvane.from_scipy_csr(scipy.sparse.csr_array(matrix), directed=directed)


def edge_set(graph: kelvane.Graph) -> set[tuple[int, int]]:
    return {(u, v) for u in range(graph.vertex_count) for v in graph.neighbors(u)}


def main() -> None:
    karate = nx.karate_club_graph()
    graph = from_networkx(karate)
    print(f"networkx karate club: {karate.number_of_nodes()} nodes, {karate.number_of_edges()} edges -> "
          f"kelvane: {graph.vertex_count} vertices")

    back = to_networkx(graph)
    assert nx.utils.graphs_equal(nx.Graph(karate.edges), nx.Graph(back.edges))
    print("networkx -> kelvane -> networkx: same edges")

    matrix = to_scipy_csr(graph)
    assert (matrix != matrix.T).nnz == 0  # an undirected graph's adjacency matrix is symmetric
    print(f"kelvane -> SciPy CSR: shape {matrix.shape}, {matrix.nnz} stored entries (each edge twice)")

    again = from_scipy(matrix)
    assert edge_set(again) == edge_set(graph)
    print("SciPy CSR -> kelvane: same edges")

    lonely = nx.Graph([(0, 1)])
    lonely.add_nodes_from([2, 3])
    assert from_networkx(lonely).vertex_count == 4
    print("isolated networkx nodes keep their ids")

    directed = from_networkx(nx.gn_graph(20, seed=3))
    assert edge_set(from_scipy(to_scipy_csr(directed), directed=True)) == edge_set(directed)
    print(f"directed growing network: {len(edge_set(directed))} edges survive kelvane -> SciPy -> kelvane")


if __name__ == "__main__":
    main()
