"""The guide's tables of benchmark rows: one Markdown table per benchmark, as in docs/benchmarks.md.

    python benchmarks/tables.py ROWS.json... [--merge OUT.json]

Several JSON files (say one per `--only` run) are read in order; --merge also writes their rows as one
file, which `plot.py` then charts.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from harness import format_value


def markdown(rows: list[dict]) -> dict[str, str]:
    """benchmark -> its table, the rows in the order they were measured."""
    tables: dict[str, list[str]] = {}
    for row in rows:
        lines = tables.setdefault(row["benchmark"], ["| case | implementation | time or value [min..max] | note |",
                                                     "|---|---|---|---|"])
        lines.append(f"| {row['case']} | {row['implementation'].strip()} | {format_value(row)} | {row['note']} |")
    return {name: "\n".join(lines) for name, lines in tables.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+")
    parser.add_argument("--merge", default="", help="write the rows of all files to this JSON file")
    options = parser.parse_args()
    loaded = [json.loads(Path(f).read_text()) for f in options.files]
    rows = [row for data in loaded for row in data["rows"]]
    for name, table in markdown(rows).items():
        print(f"## {name}\n\n{table}\n")
    if options.merge:
        Path(options.merge).write_text(json.dumps({"meta": loaded[0]["meta"], "rows": rows}, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
