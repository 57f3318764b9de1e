"""Every constructor, method and function of the module, called with arbitrary Python objects.

Each call gets, per parameter, a valid value, an arbitrary object (wild_values.WILD) or nothing, by
position or keyword, sometimes with an extra argument. The outcome must be a result or one of the
exceptions the call documents; never a crash or a SystemError. A call that raises must leave every
object of the scene exactly as it was, except after a MemoryError, where the records applied before
the failure stay and every invariant must still hold; so must every call of a constructor, importer
or read, whatever its outcome. KELVANE_HYPOTHESIS_EXAMPLES raises the number
of examples per call (default 40).
"""

import operator
import os
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvane

import address_space
import surface
import wild_values

EXAMPLES = int(os.environ.get("KELVANE_HYPOTHESIS_EXAMPLES", "40"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))

# Errors that NumPy's array conversion raises for objects it cannot convert, and those raised by the
# broken duck-typed objects themselves, which the importers let through unchanged.
ARGUMENT_ERRORS = (wild_values.Boom, TypeError, ValueError, OverflowError, KeyError, MemoryError)

# Valid counts that would allocate gigabytes run only in test_memory_limits; here they become small.
ALLOCATION_KINDS = {surface.COUNT: (10**4, 2**32), surface.ITERATIONS: (10**3, 2**64)}


def accepted_int(value):
    """The int a 64-bit unsigned parameter would see, or None when it refuses the value."""
    if isinstance(value, float):
        return None
    try:
        number = operator.index(value)
    except Exception:
        try:
            number = int(value)
        except Exception:
            return None
    return number if isinstance(number, int) else None


def tame(kind, value):
    if kind in ALLOCATION_KINDS:
        low, high = ALLOCATION_KINDS[kind]
        number = accepted_int(value)
        if number is not None and low <= number < high:
            return 12
    return value


@st.composite
def arguments(draw, call, scene):
    args, kwargs = [], {}
    by_keyword = False
    for param in call.params:
        choice = draw(st.sampled_from(["valid"] * 6 + ["wild"] * 3 + ["omit"]))
        if choice == "omit":
            if param.required and draw(st.sampled_from([True, True, True, False])):
                choice = "valid"
            else:
                by_keyword = True  # what follows an omitted argument can only go by keyword
                continue
        value = draw(surface_value(param, scene, choice))
        if param.keyword and (by_keyword or draw(st.sampled_from([False, False, True]))):
            by_keyword = True
            kwargs[param.name] = value
        else:
            # A positional-only argument after a keyword one would be a SyntaxError: use its slot anyway.
            args.append(value)
    extra = draw(st.sampled_from(["none"] * 12 + ["positional", "keyword", "repeat"]))
    if extra == "positional":
        args.append(draw(wild_values.WILD))
    elif extra == "keyword":
        kwargs["unexpected"] = draw(wild_values.WILD)
    elif extra == "repeat" and call.params:
        name = draw(st.sampled_from([p.name for p in call.params]))
        kwargs[name] = draw(wild_values.WILD)  # may repeat a positional argument: TypeError
    return args, kwargs


def surface_value(param, scene, choice):
    strategy = wild_values.valid_value(param.kind, scene) if choice == "valid" else wild_values.WILD
    return strategy.map(lambda value: tame(param.kind, value))


def allowed_errors(call):
    errors = (TypeError, MemoryError) + call.raises
    return errors + ARGUMENT_ERRORS if call.passes_through_argument_errors else errors


def binding_name(call):
    owner, _, member = call.name.partition(".")
    if member:
        return member
    return "__init__" if isinstance(getattr(kelvane, owner), type) else owner


def run(call, data):
    scene = surface.Scene(directed=data.draw(st.booleans(), label="directed"),
                          variant=data.draw(st.sampled_from(surface.Scene.VARIANTS), label="variant"))
    args, kwargs = data.draw(arguments(call, scene), label="arguments")
    before = scene.state()
    target = call.target(scene)
    outcome = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with address_space.limited():
            try:
                target(*args, **kwargs)
            except allowed_errors(call) as error:
                outcome = error
    assert not isinstance(outcome, SystemError)
    if isinstance(outcome, TypeError) and " incompatible " in str(outcome):
        assert str(outcome).startswith(f"{binding_name(call)}(): incompatible "), str(outcome)
    scene.check()
    if (outcome is not None and not isinstance(outcome, MemoryError)) or (outcome is None and call.pure):
        assert scene.state() == before, (call.name, args, kwargs, outcome)
    return outcome


@pytest.mark.parametrize("call", surface.available_calls(), ids=lambda call: call.name)
@SETTINGS
@given(data=st.data())
def test_any_arguments(call, data):
    run(call, data)


def test_the_table_covers_the_module():
    """Every public callable of the module is in the table, so none escapes the tests above."""
    listed = {call.name for call in surface.CALLS}
    properties = {f"{owner}.{name}" for owner, names in surface.PROPERTIES.items() for name in names}
    missing = []
    for name, obj in vars(kelvane).items():
        if name.startswith("_") or not callable(obj):
            continue
        if name not in listed:
            missing.append(name)
        if isinstance(obj, type):
            for member in vars(obj):
                qualified = f"{name}.{member}"
                if not member.startswith("_") and qualified not in listed | properties:
                    missing.append(qualified)
    assert missing == []


def test_read_only_properties_refuse_assignment():
    scene = surface.Scene()
    for owner, names in surface.PROPERTIES.items():
        if owner not in scene.objects:
            continue
        for name in names:
            before = scene.state()
            with pytest.raises(AttributeError):
                setattr(scene.objects[owner], name, 0)
            assert scene.state() == before
