"""The README and the guide: every Python code block runs; every method and function has a docstring."""

from __future__ import annotations

import inspect
import re
from pathlib import Path

import pytest

import kelvane

REPO = Path(__file__).resolve().parents[2]
DOCUMENTS = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
FENCE = re.compile(r"^```python[^\n]*\n(.*?)^```", re.MULTILINE | re.DOTALL)


def python_blocks(text: str) -> list[tuple[int, str]]:
    """(line of the first code line, code) of every ```python block."""
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in FENCE.finditer(text)]


def test_fence_finder() -> None:
    text = "intro\n```python\nx = 1\n```\n\n```text\nnot python\n```\n```python\ny = x\n```\n"
    assert python_blocks(text) == [(3, "x = 1\n"), (10, "y = x\n")]


@pytest.mark.parametrize("path", DOCUMENTS, ids=[p.relative_to(REPO).as_posix() for p in DOCUMENTS])
def test_python_blocks_run(path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """The blocks of one document run in order in one namespace, as a reader would type them."""
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "__doc_block__"}
    for line, code in python_blocks(path.read_text()):
        compiled = compile(code, f"{path.name}:{line}", "exec")
        exec(compiled, namespace)


def test_guide_is_found() -> None:
    assert {"README.md", "concepts.md", "analyses.md"} <= {p.name for p in DOCUMENTS[1:]}


def bound_callables():
    for name, obj in vars(kelvane).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(obj):
            for member_name, member in vars(obj).items():
                if member_name.startswith("_") and member_name != "__init__":
                    continue
                yield f"{name}.{member_name}", member
        else:
            yield name, obj


def docstring_text(obj: object) -> str:
    """The docstring without the binding layer's signature line."""
    lines = (obj.__doc__ or "").strip().splitlines()
    if lines and re.match(r"^[\w.]*\(.*\) -> ", lines[0]):
        lines = lines[1:]
    return "\n".join(lines).strip()


@pytest.mark.parametrize("qualname, obj", list(bound_callables()), ids=lambda x: x if isinstance(x, str) else "")
def test_every_member_has_a_docstring(qualname: str, obj: object) -> None:
    text = docstring_text(obj)
    assert text, f"{qualname} has no docstring"
    assert len(text) <= 500, f"{qualname}: docstring of {len(text)} characters is not concise"
    if not isinstance(obj, property) and not qualname.endswith(".__init__"):
        assert re.search(r"O\(|\bcosts?\b", text, re.IGNORECASE), f"{qualname}: docstring states no cost"


@pytest.mark.parametrize("name", [n for n, o in vars(kelvane).items() if inspect.isclass(o) and n[0] != "_"])
def test_classes_have_no_docstring(name: str) -> None:
    assert getattr(kelvane, name).__doc__ is None
