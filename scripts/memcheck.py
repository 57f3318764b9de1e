"""Runs the GoogleTest cases that ctest knows under valgrind memcheck, one valgrind per test program.

Usage: python3 scripts/memcheck.py BUILD_DIR [JOBS]. A program fails when valgrind reports an invalid
read or write, a use of uninitialised memory, a bad free, or memory definitely or indirectly lost at
exit; its log is printed. Exits 1 if any failed. The long randomised cases (RandomBatches, which the
sanitizer run covers in full) are left out unless KELVANE_MEMCHECK_ALL=1, to keep the run near a
minute on two cores.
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


SLOW = ("RandomBatches",)


def test_programs(build_dir, everything):
    """(program, working directory) -> the gtest names of its cases to run."""
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    programs = {}
    for test in json.loads(listing)["tests"]:
        if not everything and any(word in test["name"] for word in SLOW):
            continue
        directory = build_dir
        for prop in test.get("properties", []):
            if prop["name"] == "WORKING_DIRECTORY":
                directory = prop["value"]
        filters = [arg.removeprefix("--gtest_filter=") for arg in test["command"] if arg.startswith("--gtest_filter=")]
        if not filters:
            continue  # not a GoogleTest case: the package tests run CMake and compilers
        programs.setdefault((test["command"][0], directory), []).extend(filters)
    return programs


def run_program(item):
    (program, directory), names = item
    started = time.monotonic()
    command = VALGRIND + [program, "--gtest_filter=" + ":".join(names), "--gtest_also_run_disabled_tests"]
    result = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    label = f"{os.path.basename(program)} ({len(names)} cases)"
    return label, result.returncode, time.monotonic() - started, result.stdout + result.stderr


def main():
    build_dir = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    programs = test_programs(build_dir, everything=os.environ.get("KELVANE_MEMCHECK_ALL") == "1")
    if not programs:
        sys.exit(f"memcheck: ctest lists no tests in {build_dir}")
    started = time.monotonic()
    failed = []
    # Longest first, so that the slowest program does not start last.
    order = sorted(programs.items(), key=lambda item: -len(item[1]))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, seconds, log in pool.map(run_program, order):
            verdict = "clean" if code == 0 else ("memory errors" if code == 99 else f"failed ({code})")
            print(f"memcheck {verdict:>14}  {seconds:6.1f} s  {name}", flush=True)
            if code != 0:
                failed.append((name, log))
    for name, log in failed:
        print(f"\n==== {name}\n{log}")
    cases = sum(len(names) for names in programs.values())
    print(f"memcheck: {len(programs) - len(failed)} of {len(programs)} programs ({cases} cases) clean "
          f"in {time.monotonic() - started:.0f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
