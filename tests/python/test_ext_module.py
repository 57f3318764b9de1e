"""The companion module kelvane_ext: it loads beside kelvane and sees kelvane's classes."""

from __future__ import annotations

import subprocess
import sys

import kelvane_ext


def test_companion_module_docstring() -> None:
    assert kelvane_ext.__doc__ == "Kelvane companion module: arrays in and out, analysis groups, parallel constructions"


def test_importing_the_companion_alone_loads_kelvane_first() -> None:
    code = "import sys, kelvane_ext; assert 'kelvane' in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)
