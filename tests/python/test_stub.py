"""The type stub beside the module: stubtest, signatures against the bindings, mypy --strict on the examples."""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kelvane

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = sorted((REPO / "examples").glob("*.py"))


@pytest.fixture(scope="module")
def stub_path() -> Path:
    beside = Path(kelvane.__file__).with_name("kelvane.pyi")
    assert beside.is_file(), f"no stub beside the module at {beside}"
    return beside


@pytest.fixture(scope="module")
def stub_tree(stub_path: Path) -> ast.Module:
    return ast.parse(stub_path.read_text(), filename=str(stub_path))


@pytest.fixture(scope="module")
def mypy_env(stub_path: Path, tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """Environment in which mypy finds this stub (mypy refuses site-packages in MYPYPATH, so use a copy)."""
    pytest.importorskip("mypy.stubtest")
    folder = tmp_path_factory.mktemp("stub")
    shutil.copy(stub_path, folder / "kelvane.pyi")
    shutil.copy(stub_path.with_name("kelvane_ext.pyi"), folder / "kelvane_ext.pyi")
    return dict(os.environ, MYPYPATH=str(folder))


def run_module(args: list[str], env: dict[str, str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=600)


def test_stubtest_passes(mypy_env: dict[str, str], tmp_path: Path) -> None:
    allowlist = Path(__file__).with_name("stubtest-allowlist.txt")
    result = run_module(["mypy.stubtest", "kelvane", "kelvane_ext", "--allowlist", str(allowlist)], mypy_env,
                        tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_mypy_strict(mypy_env: dict[str, str], tmp_path: Path) -> None:
    assert EXAMPLES
    result = run_module(["mypy", "--strict", "--config-file", str(REPO / "pyproject.toml"), "--cache-dir",
                         str(tmp_path), *map(str, EXAMPLES)], mypy_env, REPO)
    assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------- signatures against the bindings
#
# stubtest cannot see the parameters of compiled functions, so the binding layer's signature line (the
# first line of every docstring) is compared with the stub: names, positional-only markers, defaults and
# the types of parameters and results.

BINDING_TYPES = {
    "typing.SupportsInt | typing.SupportsIndex": "int",
    "typing.SupportsFloat | typing.SupportsIndex": "float",
    "typing.Any": "object",
}


def split_top_level(text: str) -> list[str]:
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def binding_type(text: str) -> str:
    text = text.strip()
    if text in BINDING_TYPES:
        return BINDING_TYPES[text]
    if text.startswith(("numpy.typing.ArrayLike", "typing.Annotated[numpy.typing.ArrayLike")):
        return "ArrayLike"
    if "[" in text and text.endswith("]"):
        head, inner = text[:-1].split("[", 1)
        return f"{head}[{', '.join(binding_type(t) for t in split_top_level(inner))}]"
    if " | " in text:
        return " | ".join(binding_type(t) for t in text.split(" | "))
    return text.removeprefix("kelvane.")


def binding_signature(doc: str | None, name: str) -> tuple[list[tuple[str, str, str | None]], str]:
    """(name, type, default) per parameter and the result type, from the binding's signature line."""
    assert doc, f"{name} has no docstring"
    line = doc.splitlines()[0]
    assert line.startswith(name + "("), f"{name}: unexpected signature line {line!r}"
    args, result = line[len(name) + 1:].rsplit(") -> ", 1)
    params = []
    for part in split_top_level(args):
        default = None
        if part.startswith("*"):
            # `*` before keyword-only parameters, `*args` and `**kwargs` carry no type; they stand as named.
            params.append((part, "", None))
            continue
        if " = " in part:
            part, default = part.split(" = ", 1)
        pname, ptype = part.split(": ", 1)
        params.append((pname, binding_type(ptype), default))
    return params, binding_type(result)


def stub_annotation(node: ast.expr | None) -> str:
    assert node is not None
    return ast.unparse(node).removeprefix("npt.").removeprefix("numpy.typing.")


def literal(text: str) -> object:
    return ast.literal_eval(text)


def check_function(stub: ast.FunctionDef, runtime: object, qualname: str, method: bool) -> None:
    params, result = binding_signature(getattr(runtime, "__doc__", None), stub.name)
    if method:
        assert params and params[0][0] == "self", qualname
        params = params[1:]
    args = stub.args
    stub_params = [a for a in args.posonlyargs + args.args][1 if method else 0:]
    assert not args.vararg and not args.kwarg and not args.kwonlyargs, qualname
    assert len(stub_params) == len(params), f"{qualname}: {len(stub_params)} parameters in the stub, " \
        f"{len(params)} bound"
    positional_only = {a.arg for a in args.posonlyargs}
    defaults = [None] * (len(args.posonlyargs + args.args) - len(args.defaults)) + list(args.defaults)
    defaults = defaults[1 if method else 0:]
    for stub_param, stub_default, (name, ptype, default) in zip(stub_params, defaults, params):
        keyword_less = name.startswith("arg") and name[3:].isdigit()
        assert (stub_param.arg in positional_only) == keyword_less, f"{qualname}({stub_param.arg}): " \
            f"positional-only in the stub must match the binding ({name})"
        if not keyword_less:
            assert stub_param.arg == name, f"{qualname}: stub parameter {stub_param.arg}, bound {name}"
        assert stub_annotation(stub_param.annotation) == ptype, f"{qualname}({name}) type"
        assert (stub_default is None) == (default is None), f"{qualname}({name}) default presence"
        if default is not None:
            assert stub_default is not None
            assert literal(ast.unparse(stub_default)) == literal(default), f"{qualname}({name}) default"
    if stub.name != "__init__":
        assert stub_annotation(stub.returns) == result, f"{qualname} result type"


def is_property(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def test_stub_signatures_match_the_bindings(stub_tree: ast.Module) -> None:
    checked = set()
    for node in stub_tree.body:
        if isinstance(node, ast.FunctionDef):
            check_function(node, getattr(kelvane, node.name), node.name, method=False)
            checked.add(node.name)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            cls = getattr(kelvane, node.name)
            for member in node.body:
                if not isinstance(member, ast.FunctionDef):
                    continue
                qualname = f"{node.name}.{member.name}"
                runtime = cls.__dict__[member.name]
                if is_property(member):
                    assert isinstance(runtime, property), qualname
                    _, result = binding_signature(runtime.fget.__doc__, "")
                    assert stub_annotation(member.returns) == result, f"{qualname} type"
                else:
                    check_function(member, runtime, qualname, method=True)
            checked.add(node.name)
    public = {name for name in vars(kelvane) if not name.startswith("_")}
    assert checked == public


def test_companion_stub_names_and_defaults_match_the_bindings(stub_path: Path) -> None:
    """The companion's functions take array-likes as objects, so only names, order and defaults are compared."""
    import kelvane_ext
    tree = ast.parse(stub_path.with_name("kelvane_ext.pyi").read_text())
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    for stub in functions:
        params, _ = binding_signature(getattr(kelvane_ext, stub.name).__doc__, stub.name)
        if [name for name, _, _ in params] == ["*args", "**kwargs"]:
            # Arguments matched by the function itself, against the stub's own list.
            assert stub.args.vararg is not None and stub.args.kwarg is not None, stub.name
            assert "O(" in getattr(kelvane_ext, stub.name).__doc__, f"{stub.name}: its docstring gives no cost"
            continue
        args = stub.args.args + stub.args.kwonlyargs
        defaults = [None] * (len(stub.args.args) - len(stub.args.defaults)) + list(stub.args.defaults) + \
            list(stub.args.kw_defaults)
        if stub.args.kwonlyargs:
            position = [name for name, _, _ in params].index("*")
            params = params[:position] + params[position + 1:]
        assert [a.arg for a in args] == [name for name, _, _ in params], stub.name
        for stub_default, (name, _, default) in zip(defaults, params):
            expected = None if stub_default is None else literal(ast.unparse(stub_default))
            assert (default is None) == (stub_default is None), f"{stub.name}({name}) default presence"
            if default is not None:
                assert literal(default) == expected, f"{stub.name}({name}) default"
        assert "O(" in getattr(kelvane_ext, stub.name).__doc__, f"{stub.name}: its docstring gives no cost"
    classes = {node.name for node in tree.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}
    for name in classes:
        runtime = getattr(kelvane_ext, name)
        for member in next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name).body:
            if isinstance(member, ast.FunctionDef) and member.name != "__init__":
                assert member.name in vars(runtime), f"{name}.{member.name}"
    public = {name for name in vars(kelvane_ext) if not name.startswith("_")} - {"kelvane"}
    assert {f.name for f in functions} | classes == public
