"""Kelvane companion module: arrays in and out, analysis groups, parallel constructions"""

import os
from collections.abc import Iterable
from typing import Protocol

from kelvane import (Graph, IncrementalBFS, IncrementalComponents, IncrementalKCore, IncrementalPageRank,
                     IncrementalTriangleCount, IncrementalWeightedSSSP, WeightedGraph)

_Analysis = (IncrementalBFS | IncrementalComponents | IncrementalKCore | IncrementalPageRank
             | IncrementalTriangleCount | IncrementalWeightedSSSP)

class _BinaryWriter(Protocol):
    def write(self, data: memoryview, /) -> int | None: ...

class _BinaryReader(Protocol):
    def read(self, size: int, /) -> bytes: ...

class CheckpointError(ValueError): ...

def save(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], graph: Graph | WeightedGraph,
         analyses: Iterable[_Analysis] = ()) -> None: ...
def load(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> tuple[Graph | WeightedGraph,
                                                                              tuple[_Analysis, ...]]: ...
def save_to(file: _BinaryWriter, graph: Graph | WeightedGraph, analyses: Iterable[_Analysis] = ()) -> None: ...
def load_from(file: _BinaryReader) -> tuple[Graph | WeightedGraph, tuple[_Analysis, ...]]: ...
