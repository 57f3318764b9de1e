"""Runs the benchmarks: python benchmarks/run.py [--scale N] [--only NAME,...] [--json PATH] [--plot [DIR]] [--quick]."""

from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import plot  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scale", type=int, default=20, help="R-MAT scale (2**scale vertices); default 20")
    parser.add_argument("--edge-factor", type=int, default=16)
    parser.add_argument("--only", default="", help="comma-separated benchmark names, e.g. graph,bfs")
    parser.add_argument("--json", default="", help="write the rows to this JSON file")
    parser.add_argument("--plot", nargs="?", const=str(plot.DEFAULT_FOLDER), default="", metavar="DIR",
                        help=f"write PNG charts of time per batch against batch size (default DIR {plot.DEFAULT_FOLDER})")
    parser.add_argument("--quick", action="store_true", help="scale 14 and fewer repeats, to check the scripts")
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    if options.quick:
        options.scale = min(options.scale, 14)
        options.repeats = 1
    # By hand: bench_capacity.py fills the machine's memory, case by case; bench_fleet.py starts Ray clusters.
    names = sorted(p.stem[len("bench_"):] for p in Path(__file__).parent.glob("bench_*.py")
                   if p.stem not in ("bench_capacity", "bench_fleet"))
    if options.only:
        wanted = options.only.split(",")
        unknown = set(wanted) - set(names)
        if unknown:
            parser.error(f"unknown benchmarks {sorted(unknown)}; known: {names}")
        names = [n for n in names if n in wanted]
    report = harness.Report()
    for name in names:
        print(f"== {name} (R-MAT scale {options.scale}, edge factor {options.edge_factor})", flush=True)
        importlib.import_module(f"bench_{name}").run(report, options)
    print()
    print(report.table())
    if options.json:
        report.write_json(options.json)
    if options.plot:
        for path in plot.write_plots(report.rows, options.plot):
            print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
