"""Independent checkers for the analyses: each a few lines, written for obvious correctness, not speed."""

from collections import deque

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
