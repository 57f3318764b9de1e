"""The sanitizer run (scripts/dev test --sanitize) must really run an instrumented module."""

import os

import pytest

import kelvane


@pytest.mark.skipif(not os.environ.get("KELVANE_SANITIZED"), reason="only in the sanitizer run")
def test_module_is_instrumented_and_runtimes_are_loaded():
    with open(kelvane.__file__, "rb") as module:
        binary = module.read()
    assert b"__asan_report_load" in binary and b"__ubsan_handle_" in binary
    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    assert "libasan" in mapped and "libubsan" in mapped
