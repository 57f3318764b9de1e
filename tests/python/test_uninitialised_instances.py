"""An instance made by __new__ without __init__ would hold no system object, and pybind11 would run its
methods on uninitialised memory. Every way of making one must fail with TypeError; should one succeed,
every method, property and use as an argument must still raise. Each class runs in its own
interpreter, so a crash or a hang shows as that class's failure. The classes are final, which closes
the way through a Python subclass."""

import os
import subprocess
import sys
import textwrap

import pytest

import kelvane

HERE = os.path.dirname(os.path.abspath(__file__))

CLASSES = [name for name, obj in vars(kelvane).items() if isinstance(obj, type) and not name.startswith("_")]

SCRIPT = textwrap.dedent("""
    import sys
    import kelvane
    import surface

    ANALYSES = ("Graph", "WeightedGraph", "IncrementalBFS", "IncrementalComponents", "IncrementalKCore",
                "IncrementalPageRank", "IncrementalTriangleCount", "IncrementalWeightedSSSP")


    def check(cls, blank, scene):
        attempts = []
        for member, value in vars(cls).items():
            if member.startswith("_"):
                continue
            if type(value).__name__ in ("property", "getset_descriptor"):
                attempts.append((member, lambda m=member: getattr(blank, m)))
            elif callable(value):
                for args in ((), (0,), (0, 1), (0, 1, 2), (scene.batch,), (scene.weighted_batch,)):
                    attempts.append((member, lambda m=member, a=args: getattr(blank, m)(*a)))
        # The blank instance as the graph or batch argument of every other call.
        for other in ANALYSES:
            if surface.has(other):
                attempts.append((other, lambda o=other: getattr(kelvane, o)(blank)))
                attempts.append((other, lambda o=other: getattr(kelvane, o)(blank, 0)))
            if other in scene.objects:
                attempts.append((other, lambda o=other: scene.objects[o].apply(blank)))
        returned = []
        for member, attempt in attempts:
            try:
                attempt()
            except (TypeError, ValueError, RuntimeError):
                continue
            returned.append(member)
        # Class-level constants need no instance; anything else that returned read uninitialised memory.
        assert sorted(set(returned) - {"unreachable"}) == [], returned


    cls = getattr(kelvane, sys.argv[1])
    makers = [lambda: cls.__new__(cls), lambda: cls.__mro__[1].__new__(cls), lambda: object.__new__(cls),
              lambda: super(cls, cls).__new__(cls), lambda: cls.__base__(), lambda: cls.__base__.__new__(cls.__base__),
              lambda: type("Sub", (cls.__base__,), {})()]
    blanks = []
    for make in makers:
        try:
            blanks.append(make())
        except TypeError:
            pass
    print(len(blanks))
    for blank in blanks:
        check(cls, blank, surface.Scene())
""")



@pytest.mark.parametrize("name", CLASSES)
def test_methods_of_an_uninitialised_instance_raise(name):
    result = subprocess.run([sys.executable, "-c", SCRIPT, name], capture_output=True, text=True, timeout=60,
                            cwd=HERE)
    assert (result.returncode, result.stdout, result.stderr) == (0, "0\n", "")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(kelvane, name),), {})
