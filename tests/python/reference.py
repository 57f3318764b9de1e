"""Independent checkers for the tests: each a few plain lines that are obviously right."""

from collections import deque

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


# --- breadth-first distances ---------------------------------------------------------------------

UNREACHABLE_32 = 2**32 - 1


def bfs_distances(vertex_count, edges, source, directed):
    """Edge counts of shortest paths from source; UNREACHABLE_32 where there is no path."""
    adjacency = [[] for _ in range(vertex_count)]
    for u, v in edges:
        adjacency[u].append(v)
        if not directed:
            adjacency[v].append(u)
    distance = [UNREACHABLE_32] * vertex_count
    if source >= vertex_count:
        return distance
    distance[source] = 0
    queue = deque([source])
    while queue:
        x = queue.popleft()
        for y in adjacency[x]:
            if distance[y] == UNREACHABLE_32:
                distance[y] = distance[x] + 1
                queue.append(y)
    return distance
