"""Lifetimes: analyses keep their graph alive, objects die in any order, and the interpreter shuts
down cleanly with objects alive. Each script runs in its own interpreter, which must exit with status 0
and print nothing on stderr."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = textwrap.dedent("""
    import gc, itertools, weakref
    import kelvane
    import surface

    def analyses_on(graph, weighted_graph):
        made = {}
        for name, entry in surface.CLASSES.items():
            if entry.build is None or not surface.has(name):
                continue
            if name == "IncrementalWeightedSSSP" and weighted_graph is None:
                continue
            scene = surface.On(graph, weighted_graph)
            made[name] = entry.build(scene)
        return made

    def fresh_graphs():
        graph = kelvane.Graph(5)
        for u, v in [(0, 1), (1, 2), (2, 0), (3, 4)]:
            graph.add_edge(u, v)
        weighted = None
        if surface.has("WeightedGraph"):
            weighted = kelvane.WeightedGraph(4)
            batch = kelvane.WeightedUpdateBatch()
            batch.add(0, 1, 2)
            batch.add(1, 2, 3)
            weighted.apply(batch)
        return graph, weighted

    def exercise(name, analysis):
        batch = kelvane.WeightedUpdateBatch() if name == "IncrementalWeightedSSSP" else kelvane.UpdateBatch()
        batch.add(0, 3, *([1] if name == "IncrementalWeightedSSSP" else []))
        batch.remove(1, 2)
        analysis.apply(batch)
        del batch
        gc.collect()
        surface.CLASSES[name].state(analysis)
        if hasattr(analysis, "recompute"):
            analysis.recompute()
        return surface.CLASSES[name].state(analysis)
""")

SCRIPTS = {
    "graph dropped while analyses live": """
        graph, weighted = fresh_graphs()
        graph_ref = weakref.ref(graph)
        weighted_ref = weakref.ref(weighted) if weighted is not None else None
        made = analyses_on(graph, weighted)
        del graph, weighted
        gc.collect()
        weighted_analyses = {"IncrementalWeightedSSSP"} & set(made)
        assert (graph_ref() is not None) == bool(set(made) - weighted_analyses)
        assert weighted_ref is None or (weighted_ref() is not None) == bool(weighted_analyses)
        for name, analysis in made.items():
            exercise(name, analysis)
        analysis = None
        for name in list(made):
            del made[name]
            gc.collect()
        # The keep-alive ends with the last analysis: nothing keeps the graphs any longer.
        assert graph_ref() is None
        assert weighted_ref is None or weighted_ref() is None
    """,
    "analyses deleted in every order": """
        names = [name for name in surface.CLASSES if surface.CLASSES[name].build and surface.has(name)]
        for order in itertools.permutations(names):
            graph, weighted = fresh_graphs()
            made = analyses_on(graph, weighted)
            graph_first = len(order) % 2 == 0
            if graph_first:
                del graph, weighted
            for name in order:
                exercise(name, made[name])
                del made[name]
            if not graph_first:
                graph.add_edge(4, 0)
                del graph, weighted
        gc.collect()
    """,
    "the same graph under many analyses of one kind": """
        graph, weighted = fresh_graphs()
        made = [analyses_on(graph, weighted) for _ in range(20)]
        del graph
        for group in made[::2] + made[1::2]:
            for name, analysis in group.items():
                exercise(name, analysis)
        del made
        gc.collect()
    """,
    "graphs returned by the importers": """
        if surface.has("from_numpy_edges"):
            graph = kelvane.from_numpy_edges([[0, 1], [1, 2], [2, 0], [3, 4]])
            made = analyses_on(graph, None)
            del graph
            for name, analysis in made.items():
                if name != "IncrementalWeightedSSSP":
                    exercise(name, analysis)
    """,
    "shutdown with live objects in globals, cycles and tracebacks": """
        graph, weighted = fresh_graphs()
        made = analyses_on(graph, weighted)
        cycle = [graph, made]
        cycle.append(cycle)
        batch = kelvane.UpdateBatch()
        batch.add(1, 4)
        class Holder:
            pass
        holder = Holder()
        holder.me, holder.graph, holder.analyses = holder, kelvane.Graph(3), analyses_on(kelvane.Graph(3), weighted)
        try:
            graph.apply(None)
        except RuntimeError as error:
            kept_error = error
        import sys
        sys.modules["__main__"].kept = (graph, made, batch)
        del holder
    """,
    "shutdown right after an exception escapes": """
        graph, weighted = fresh_graphs()
        made = analyses_on(graph, weighted)
        import atexit
        atexit.register(lambda: made and graph.add_edge(0, 4))
        raise SystemExit(0)
    """,
}


@pytest.mark.parametrize("name", SCRIPTS)
def test_lifetimes(name):
    script = PRELUDE + textwrap.dedent(SCRIPTS[name])
    result = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True,
                            timeout=300, cwd=HERE)
    assert (result.returncode, result.stderr) == (0, "")
