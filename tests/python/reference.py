"""Independent checkers for the analyses, each small enough to be obviously right."""

import math

import numpy as np


def pagerank_power_iteration(vertices, edges, directed, damping=0.85, tol=1e-15, max_iterations=5000):
    """PageRank by dense numpy power iteration: teleport and dangling mass spread evenly.

    `edges` are (u, v) pairs of the graph's current edge set; an undirected edge counts both ways
    and a self-loop once.
    """
    n = vertices
    if n == 0:
        return np.zeros(0)
    adjacency = np.zeros((n, n))
    for u, v in edges:
        adjacency[u, v] = 1.0
        if not directed:
            adjacency[v, u] = 1.0
    degree = adjacency.sum(axis=1)
    dangling = degree == 0
    transition = np.divide(adjacency, degree[:, None], out=np.zeros_like(adjacency), where=~dangling[:, None])
    x = np.full(n, 1.0 / n)
    for _ in range(max_iterations):
        nxt = damping * (transition.T @ x) + (damping * x[dangling].sum() + 1.0 - damping) / n
        change = np.abs(nxt - x).max()
        x = nxt
        if change <= tol:
            break
    return x


def _larger_change(largest, change):
    return change if (change > largest or math.isnan(change)) else largest


class PageRankModel:
    """The incremental PageRank written out step by step over plain Python sets and floats.

    Python floats are IEEE doubles and every sum below runs in the same order as the library's, so
    the model reproduces its values and statistics to the bit. It copies the whole value vector in
    every sweep and keeps flags for every vertex: slow, and plainly the algorithm.
    """

    def __init__(self, vertices, directed, damping=0.85):
        self.n = vertices
        self.directed = directed
        self.damping = damping
        self.out = {}
        self.into = {}
        self.values = []
        self.repaired = 0
        self.iterations = 0
        self.residual_l1 = 0.0
        self.residual_linf = 0.0
        self.converged = False

    # The graph: rows as sets, grown to cover every id a record names, removals included.
    def edges(self):
        return [(u, v) for u, row in self.out.items() for v in row]

    def degree(self, u):
        return len(self.out.get(u, ()))

    def _set(self, u, v, add):
        if add:
            self.out.setdefault(u, set()).add(v)
            self.into.setdefault(v, set()).add(u)
        else:
            self.out.get(u, set()).discard(v)
            self.into.get(v, set()).discard(u)

    def change_graph(self, records):
        for kind, u, v in records:
            self.n = max(self.n, u + 1, v + 1)
            self._set(u, v, kind == "add")
            if not self.directed and u != v:
                self._set(v, u, kind == "add")

    # The analysis.
    def solve_full(self, max_iterations, tol):
        n, d = self.n, self.damping
        if n == 0:
            return [], 0, 0.0, 0.0, True
        p = [1.0 / n] * n
        degree = [self.degree(u) for u in range(n)]
        if max_iterations == 0:
            return p, 0, 0.0, 0.0, False
        in_rows = [sorted(self.into.get(v, ())) for v in range(n)]
        teleport = (1.0 - d) / n
        j = 0
        while True:
            j += 1
            dangling = 0.0
            for k in range(n):
                if degree[k] == 0:
                    dangling += p[k]
            base = (dangling * d) / n + teleport
            nxt = [0.0] * n
            for v in range(n):
                s = 0.0
                for u in in_rows[v]:
                    s += p[u] / degree[u]
                nxt[v] = s * d + base
            l1 = linf = 0.0
            for v in range(n):
                delta = abs(nxt[v] - p[v])
                l1 += delta
                linf = _larger_change(linf, delta)
            p = nxt
            if linf <= tol:
                return p, j, l1, linf, True
            if j == max_iterations:
                return p, j, l1, linf, False

    def install(self, solve):
        self.values, self.iterations, self.residual_l1, self.residual_linf, self.converged = solve
        self.repaired = self.n

    def recompute(self, max_iterations=200, tol=1e-12):
        self.install(self.solve_full(max_iterations, tol))

    @staticmethod
    def limit(fraction, n):
        scaled = fraction * n
        scaled = scaled if scaled >= 1.0 else 1.0
        return 2**64 - 1 if scaled >= 2.0**64 else int(scaled)

    def apply(self, records, local_iterations=24, tol=1e-9, fraction=0.6):
        """Returns "empty", "fallback" or "local"."""
        d = self.damping
        if not records:
            self.repaired = self.iterations = 0
            self.residual_l1 = self.residual_linf = 0.0
            return "empty"
        m = self.n
        seeds = []
        for _, u, v in records:
            for x in [u] if (self.directed or u == v) else [u, v]:
                seeds.append((x, x >= m or self.degree(x) == 0))
        self.change_graph(records)
        n = self.n
        self.values = self.values + [1.0 / n] * (n - len(self.values))
        if any((self.degree(x) == 0) != was for x, was in seeds):
            self.recompute()
            return "fallback"
        affected = [False] * n
        for _, u, v in records:
            affected[u] = affected[v] = True
            for x in [u] if self.directed else [u, v]:
                for w in self.out.get(x, ()):
                    affected[w] = True
        limit = self.limit(fraction, n)
        if sum(affected) >= limit:
            self.recompute()
            return "fallback"
        repaired = list(affected)
        self.iterations = 0
        self.residual_l1 = self.residual_linf = 0.0
        self.converged = False
        if local_iterations > 0:
            teleport = (1.0 - d) / n
            active = affected
            k = 0
            while True:
                k += 1
                self.iterations += 1
                nxt = list(self.values)
                next_active = [False] * n
                next_count = 0
                l1 = linf = 0.0
                for v in range(n):
                    if not active[v]:
                        continue
                    s = 0.0
                    for u in sorted(self.into.get(v, ())):
                        s += self.values[u] / self.degree(u)
                    new = s * d + teleport
                    delta = abs(new - self.values[v])
                    nxt[v] = new
                    l1 += delta
                    linf = _larger_change(linf, delta)
                    if delta > tol:
                        if self.degree(v) == 0:
                            self.recompute()
                            return "fallback"
                        for w in self.out[v]:
                            if not next_active[w]:
                                next_active[w] = True
                                next_count += 1
                                repaired[w] = True
                self.values = nxt
                active = next_active
                self.residual_l1, self.residual_linf = l1, linf
                if sum(repaired) >= limit:
                    self.recompute()
                    return "fallback"
                if k >= local_iterations or next_count == 0:
                    break
        self.repaired = sum(repaired)
        return "local"

    def validate(self, reference_max_iterations=500, reference_tol=1e-12, l1_tolerance=1e-6, linf_tolerance=1e-7):
        reference = self.solve_full(reference_max_iterations, reference_tol)
        values = reference[0]
        l1 = linf = 0.0
        for a, b in zip(self.values, values):
            l1 += abs(a - b)
            linf = _larger_change(linf, abs(a - b))
        if len(self.values) != len(values):
            l1 = linf = math.inf
        within = l1 <= l1_tolerance and linf <= linf_tolerance and reference[4]
        record = dict(
            l1_error=l1,
            linf_error=linf,
            local_residual_l1=self.residual_l1,
            local_residual_linf=self.residual_linf,
            reference_residual_l1=reference[2],
            reference_residual_linf=reference[3],
            reference_iterations=reference[1],
            reference_converged=reference[4],
            within_tolerance=within,
            fallback_applied=False,
        )
        return record, reference
