"""Independent checkers for the tests: each a few plain lines that are obviously right."""

import kelvane


# --- graphs built edge by edge -------------------------------------------------------------------


def graph_edge_by_edge(pairs, directed=False, vertices=0):
    """A Graph over `vertices` ids filled by one add_edge call per pair, in order."""
    graph = kelvane.Graph(vertices, directed)
    for u, v in pairs:
        graph.add_edge(int(u), int(v))
    return graph


def adjacency(graph):
    """Every out-row of the graph, as a list of lists."""
    return [graph.neighbors(u) for u in range(graph.vertex_count)]


def adjacency_of_pairs(pairs, vertex_count, directed):
    """The rows that adding every pair leaves, computed with Python sets."""
    rows = [set() for _ in range(vertex_count)]
    for u, v in pairs:
        rows[u].add(v)
        if not directed:
            rows[v].add(u)
    return [sorted(row) for row in rows]
