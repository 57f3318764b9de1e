"""Runs every C++ test case that ctest knows under valgrind memcheck, several at a time.

Usage: python3 scripts/memcheck.py BUILD_DIR [JOBS]. A case fails when valgrind reports an invalid read
or write, a use of uninitialised memory, a bad free, or memory definitely or indirectly lost at exit;
the log of each failing case is printed. Exits 1 if any case failed.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import time

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memcheck.supp")
VALGRIND = [
    "valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
    "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect",
    "--track-origins=no", "--num-callers=30",
    # Tests may replace the global allocation functions (to make allocations fail); valgrind must
    # leave those in place and watch the malloc and free beneath them.
    "--soname-synonyms=somalloc=nouserintercepts",
    f"--suppressions={SUPPRESSIONS}",
]


def test_cases(build_dir):
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    cases = []
    for test in json.loads(listing)["tests"]:
        directory = build_dir
        for prop in test.get("properties", []):
            if prop["name"] == "WORKING_DIRECTORY":
                directory = prop["value"]
        cases.append((test["name"], test["command"], directory))
    return cases


def run_case(case):
    name, command, directory = case
    started = time.monotonic()
    result = subprocess.run(VALGRIND + command, cwd=directory, capture_output=True, text=True)
    return name, result.returncode, time.monotonic() - started, result.stdout + result.stderr


def main():
    build_dir = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    cases = test_cases(build_dir)
    if not cases:
        sys.exit(f"memcheck: ctest lists no tests in {build_dir}")
    started = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, seconds, log in pool.map(run_case, cases):
            verdict = "clean" if code == 0 else ("memory errors" if code == 99 else f"failed ({code})")
            print(f"memcheck {verdict:>14}  {seconds:6.1f} s  {name}", flush=True)
            if code != 0:
                failed.append((name, log))
    for name, log in failed:
        print(f"\n==== {name}\n{log}")
    print(f"memcheck: {len(cases) - len(failed)} of {len(cases)} cases clean in {time.monotonic() - started:.0f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
