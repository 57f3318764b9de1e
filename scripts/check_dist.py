"""Checks the built distributions: python3 scripts/check_dist.py DIST_FOLDER.

The folder holds one sdist (*.tar.gz) and wheels (*.whl, in any subfolder). Each wheel must carry the
extension, the type stub beside it, the companion package kelvane_ray (every file of it), the license
and full metadata, the extra "ray" included, and none of the C++ package's headers and CMake files; the
sdist must carry the sources (the C++ package's included), the stub, the companion package, the license
and the same metadata.
"""

from __future__ import annotations

import sys
import tarfile
import zipfile
from email.parser import Parser
from pathlib import Path

# The pure-Python companion package, as the source tree holds it.
COMPANION = sorted(f"kelvane_ray/{p.name}" for p in (Path(__file__).resolve().parents[1] / "kelvane_ray").iterdir()
                   if p.suffix == ".py" or p.name == "py.typed")


def check_metadata(text: str, where: str) -> list[str]:
    meta = Parser().parsestr(text)
    problems = []
    expected = {"Name": "kelvane", "License-Expression": "BSD-3-Clause", "Description-Content-Type": "text/markdown",
                "Requires-Python": "<3.15,>=3.14"}
    for key, value in expected.items():
        if meta.get(key) != value:
            problems.append(f"{where}: {key} is {meta.get(key)!r}, expected {value!r}")
    if not meta.get_all("Classifier"):
        problems.append(f"{where}: no classifiers")
    if "LICENSE" not in (meta.get_all("License-File") or []):
        problems.append(f"{where}: LICENSE is not a License-File")
    if not meta.get_payload().lstrip().startswith("# kelvane"):
        problems.append(f"{where}: the description is not the README")
    if "ray" not in (meta.get_all("Provides-Extra") or []) or \
            not any(r.startswith("ray") and 'extra == "ray"' in r for r in meta.get_all("Requires-Dist") or []):
        problems.append(f"{where}: no extra 'ray' requiring Ray")
    return problems


def check_wheel(path: Path) -> list[str]:
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
        problems = [f"{path.name}: {what} missing" for what, present in [
            ("the extension module", any(n.startswith("kelvane.") and n.endswith(".so") for n in names)),
            ("kelvane.pyi beside the module", "kelvane.pyi" in names),
            ("the companion module", any(n.startswith("kelvane_ext.") and n.endswith(".so") for n in names)),
            ("kelvane_ext.pyi beside the companion module", "kelvane_ext.pyi" in names),
            ("the license", f"{info}/licenses/LICENSE" in names),
        ] if not present]
        # The C++ headers and CMake package are installed by C++ builds, never into the Python wheel.
        problems += [f"{path.name}: holds {n}, a file of the C++ package" for n in sorted(names)
                     if n.endswith((".hpp", ".cmake"))]
        problems += [f"{path.name}: {n} missing" for n in COMPANION if n not in names]
        return problems + check_metadata(wheel.read(f"{info}/METADATA").decode(), path.name)


def check_sdist(path: Path) -> list[str]:
    with tarfile.open(path) as sdist:
        names = {n.split("/", 1)[1] for n in sdist.getnames() if "/" in n}
        problems = [f"{path.name}: {n} missing" for n in
                    ("LICENSE", "README.md", "pyproject.toml", "CMakeLists.txt", "src/module/kelvane.pyi",
                     "src/module/module.cpp", "src/ext/module.cpp", "src/ext/kelvane_ext.pyi",
                     "include/kelvane/graph/dynamic_graph.hpp",
                     "cmake/install_package.cmake", "cmake/kelvane-config.cmake.in",
                     "cmake/kelvane-config-version.cmake.in", "cmake/version.hpp.in", "cmake/kelvane.pc.in",
                     "include/kelvane/kelvane.hpp", "PKG-INFO", *COMPANION) if n not in names]
        problems += [f"{path.name}: holds build output {n}" for n in names if n.startswith("build/")]
        top = sdist.getnames()[0].split("/")[0]
        member = sdist.extractfile(f"{top}/PKG-INFO")
        if member is not None:
            problems += check_metadata(member.read().decode(), f"{path.name} PKG-INFO")
        return problems


def main(folder: Path) -> int:
    sdists, wheels = sorted(folder.glob("*.tar.gz")), sorted(folder.rglob("*.whl"))
    problems = [] if len(sdists) == 1 and wheels else [f"expected one sdist and some wheels in {folder}"]
    for path in sdists:
        problems += check_sdist(path)
    for path in wheels:
        problems += check_wheel(path)
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"ok: {', '.join(p.relative_to(folder).as_posix() for p in sdists + wheels)}")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        raise SystemExit(2)
    raise SystemExit(main(Path(sys.argv[1])))
