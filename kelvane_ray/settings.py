"""What a fleet is made of, fixed when it is created and stored beside its changelog as fleet.json."""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

# Each analysis and the options it takes, with their defaults.
ANALYSES: dict[str, dict[str, int | float]] = {
    "triangles": {},
    "bfs": {"source": 0},
    "components": {},
    "kcore": {},
    "pagerank": {"damping": 0.85},
    "sssp": {"source": 0},
}
KEY_TYPES = ("int", "string")
FORMAT = 1
MAX_VERTEX_ID = 2**32 - 1


def _analysis_options(name: str, given: Mapping[str, Any]) -> dict[str, int | float]:
    if name not in ANALYSES:
        raise ValueError(f"unknown analysis {name!r}; known: {', '.join(ANALYSES)}")
    unknown = set(given) - set(ANALYSES[name])
    if unknown:
        known = ", ".join(ANALYSES[name]) or "none"
        raise ValueError(f"analysis {name!r} takes no option {', '.join(sorted(unknown))} (options: {known})")
    options = dict(ANALYSES[name])
    for option, value in given.items():
        if option == "source":
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= MAX_VERTEX_ID:
                raise ValueError(f"the source of {name!r} must be a vertex id (0 .. {MAX_VERTEX_ID}), got {value!r}")
        elif option == "damping":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0.0 < float(value) < 1.0:
                raise ValueError(f"the damping of 'pagerank' must be a number between 0 and 1, got {value!r}")
            value = float(value)
        options[option] = value
    return options


@dataclass(frozen=True)
class FleetSettings:
    """The shard count, the graphs' kind, the analyses with their options, and the limits of a fleet."""

    shards: int
    analyses: dict[str, dict[str, int | float]]
    directed: bool = False
    weighted: bool = False
    keys: str = "int"
    max_vertices: int = 2**20
    snapshot_rows: int | None = 1_000_000

    @staticmethod
    def build(shards: int, analyses: Sequence[str] | Mapping[str, Mapping[str, Any]], *, directed: bool,
              weighted: bool, keys: str, max_vertices: int, snapshot_rows: int | None) -> FleetSettings:
        """Checks every argument of a new fleet and fills in the analyses' default options."""
        if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
            raise ValueError(f"shards must be a positive integer, got {shards!r}")
        if isinstance(analyses, str):
            raise ValueError("analyses must be a list of analysis names or a mapping of names to options, "
                             f"got the string {analyses!r}")
        given: Mapping[str, Mapping[str, Any]] = (
            analyses if isinstance(analyses, Mapping) else {name: {} for name in analyses})
        if isinstance(analyses, Sequence) and len(set(analyses)) != len(analyses):
            raise ValueError(f"analyses are named twice: {list(analyses)}")
        if not given:
            raise ValueError(f"a fleet needs at least one analysis; known: {', '.join(ANALYSES)}")
        chosen = {name: _analysis_options(name, options or {}) for name, options in given.items()}
        if not isinstance(directed, bool) or not isinstance(weighted, bool):
            raise ValueError("directed and weighted must be True or False")
        if "sssp" in chosen and not weighted:
            raise ValueError("the analysis 'sssp' needs weights: create the fleet with weighted=True")
        if keys not in KEY_TYPES:
            raise ValueError(f"keys must be 'int' or 'string', got {keys!r}")
        if isinstance(max_vertices, bool) or not isinstance(max_vertices, int) \
                or not 1 <= max_vertices <= MAX_VERTEX_ID + 1:
            raise ValueError(f"max_vertices must be an integer from 1 to {MAX_VERTEX_ID + 1}, got {max_vertices!r}")
        if snapshot_rows is not None and (isinstance(snapshot_rows, bool) or not isinstance(snapshot_rows, int)
                                          or snapshot_rows < 1):
            raise ValueError(f"snapshot_rows must be a positive integer or None, got {snapshot_rows!r}")
        return FleetSettings(shards, chosen, directed, weighted, keys, max_vertices, snapshot_rows)

    def to_json(self) -> str:
        return json.dumps({"format": FORMAT, "shards": self.shards, "analyses": self.analyses,
                           "directed": self.directed, "weighted": self.weighted, "keys": self.keys,
                           "max_vertices": self.max_vertices, "snapshot_rows": self.snapshot_rows}, indent=2)

    @staticmethod
    def from_json(text: str, where: str) -> FleetSettings:
        try:
            data = json.loads(text)
            if data.get("format") != FORMAT:
                raise ValueError(f"format {data.get('format')!r}, expected {FORMAT}")
            return FleetSettings.build(data["shards"], data["analyses"], directed=data["directed"],
                                       weighted=data["weighted"], keys=data["keys"],
                                       max_vertices=data["max_vertices"], snapshot_rows=data["snapshot_rows"])
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            raise ValueError(f"{where} does not describe a fleet: {error}") from error
