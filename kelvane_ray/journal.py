"""The driver's journal of calls: before a call is sent, its number, its shards and the checksum of each
shard's rows are durable at the fleet's location, so that after any crash the fleet knows which calls may
have reached some shards and not others.

    <location>/journal/<first sequence>.log   on a local disk: one line per call, appended and fdatasync'ed
    <location>/journal/<sequence>.json        elsewhere (object stores): one file per call
    <location>/journal/closed.json            the last call acknowledged when the fleet was closed

An entry is {"sequence", "shards": {shard: crc}, "acknowledged"}, with a CRC-32 (a line's last word, or a
file's last line). `acknowledged` is the highest number up to which every call had been acknowledged when
the entry was written: a call at or below it was returned to its caller, so every shard it names must
hold it. Only a few entries are needed at any time: the calls not yet logged everywhere, and for each
shard its newest call (which vouches for the shard's last record). Each writer appends to a segment of
its own; a new segment starts with those entries, after which the older segments are deleted. A call's
entry costs one append and one fdatasync on a local disk (a file made durable elsewhere).

A final line that does not check out is a write cut short (its call was never sent): it is passed over
and reported; a damaged line before it, or a damaged entry file, raises ChangelogError naming the file.
"""

from __future__ import annotations

import json
import os
import zlib
from dataclasses import dataclass
from typing import Any

import pyarrow.fs as pafs

from .arrow_files import (DamagedFile, is_temporary, local_path, read_checked_json, sync_folder,
                          write_checked_json)
from .errors import ChangelogError

FOLDER = "journal"
CLOSED = "closed.json"
_DIGITS = 20
_SEGMENT_ENTRIES = 4096  # entries per segment before a new one starts with the entries still needed


@dataclass(frozen=True)
class Entry:
    """One call as journaled: its number, and each shard it gives rows to with their CRC-32."""

    sequence: int
    shards: dict[int, int]
    acknowledged: int


def _line(body: dict[str, Any]) -> bytes:
    text = json.dumps(body, sort_keys=True, separators=(",", ":")).encode()
    return text + b" %08x\n" % zlib.crc32(text)


def _body(entry: Entry) -> dict[str, Any]:
    return {"sequence": entry.sequence, "shards": {str(s): c for s, c in entry.shards.items()},
            "acknowledged": entry.acknowledged}


def _entry(body: Any, sequence: int | None = None) -> Entry:
    if not isinstance(body, dict):
        raise ValueError("not an entry")
    if sequence is not None and body["sequence"] != sequence:
        raise ValueError(f"it holds call {body['sequence']}")
    return Entry(int(body["sequence"]), {int(s): int(c) for s, c in body["shards"].items()},
                 int(body["acknowledged"]))


class Journal:
    """The journal of one fleet location, and which of its entries are still needed."""

    def __init__(self, filesystem: pafs.FileSystem, root: str) -> None:
        self.filesystem, self.folder = filesystem, f"{root}/{FOLDER}"
        self.local = local_path(filesystem, self.folder)
        self.acknowledged = 0
        self.set_aside: list[str] = []
        # Entries still needed, and for each shard the newest acknowledged call that names it.
        self._kept: dict[int, Entry] = {}
        self._newest_of_shard: dict[int, int] = {}
        self._open: set[int] = set()  # written, not yet logged by every shard it names
        self._max_done = 0
        self._old_files: list[str] = []  # segments and entry files a new segment replaces
        self._segment: int | None = None  # descriptor of this writer's segment
        self._segment_size = 0
        self._segment_entries = 0

    def path(self, sequence: int) -> str:
        """Where call `sequence`'s entry is, or goes (its own file, or this writer's segment)."""
        if self.local is not None:
            return self._segment_path or self.folder
        return f"{self.folder}/{sequence:0{_DIGITS}d}.json"

    _segment_path: str | None = None

    def create(self) -> None:
        self.filesystem.create_dir(self.folder, recursive=True)

    # ------------------------------------------------------------ reading at open

    def read(self) -> list[Entry]:
        """Every entry, in order (an entry carried into a newer segment counts once). Temporary files are set
        aside into torn/; a damaged entry raises ChangelogError naming its file."""
        if self.filesystem.get_file_info(self.folder).type != pafs.FileType.Directory:
            raise ChangelogError(f"the fleet's journal folder {self.folder} is missing", self.folder)
        found: dict[int, Entry] = {}
        infos = sorted(self.filesystem.get_file_info(pafs.FileSelector(self.folder)), key=lambda i: i.path)
        for info in infos:
            name = info.path.rsplit("/", 1)[-1]
            stem = name.rsplit(".", 1)[0]
            numbered = len(stem) == _DIGITS and stem.isdigit() and info.type == pafs.FileType.File
            if is_temporary(name):
                torn = f"{self.folder}/torn"
                self.filesystem.create_dir(torn, recursive=True)
                self.filesystem.move(info.path, f"{torn}/{name}")
                sync_folder(self.filesystem, torn)
                self.set_aside.append(f"{torn}/{name}")
            elif name == CLOSED:
                self.acknowledged = max(self.acknowledged, self._read_closed(info.path))
            elif numbered and name.endswith(".log"):
                for entry in self._read_segment(info.path):
                    found[entry.sequence] = entry
                self._old_files.append(info.path)
            elif numbered and name.endswith(".json"):
                entry = self._read_entry(info.path, int(stem))
                found[entry.sequence] = entry
                self._old_files.append(info.path)
        entries = [found[s] for s in sorted(found)]
        for entry in entries:
            self.acknowledged = max(self.acknowledged, entry.acknowledged)
        return entries

    def _read_closed(self, path: str) -> int:
        try:
            return int(read_checked_json(self.filesystem, path)["acknowledged"])
        except (DamagedFile, KeyError, TypeError, ValueError) as error:
            raise ChangelogError(f"the journal file {path} is damaged: {error}", path) from error

    def _read_entry(self, path: str, sequence: int) -> Entry:
        try:
            return _entry(read_checked_json(self.filesystem, path), sequence)
        except (DamagedFile, KeyError, TypeError, ValueError, AttributeError) as error:
            raise ChangelogError(f"the journal entry {path} is damaged: {error}", path) from error

    def _read_segment(self, path: str) -> list[Entry]:
        with self.filesystem.open_input_stream(path) as source:
            data = source.read()
        lines = data.split(b"\n")
        entries, offset = [], 0
        for number, line in enumerate(lines, start=1):
            start, offset = offset, offset + len(line) + 1
            last = number >= len(lines) - 1  # the final line (or the empty remainder after it)
            if not line and number == len(lines):
                break
            try:
                text, _, crc = line.rpartition(b" ")
                if len(crc) != 8 or crc != b"%08x" % zlib.crc32(text):
                    raise ValueError("fails its checksum")
                body = json.loads(text)
                if "sequence" not in body:
                    self.acknowledged = max(self.acknowledged, int(body["acknowledged"]))
                    continue
                entries.append(_entry(body))
            except (ValueError, KeyError, TypeError, AttributeError) as error:
                if last:
                    # Cut short (or with blocks lost) while it was appended: its call was never sent. A
                    # call that was sent is on some shard, whose record then finds no entry for it.
                    self.set_aside.append(f"{path} (a final entry cut short at byte {start})")
                    break
                raise ChangelogError(f"the journal {path} is damaged at line {number}: {error}", path) from error
        return entries

    def keep(self, entry: Entry, acknowledged_on_every_shard: bool) -> None:
        """Takes over an entry found at open: as acknowledged (and pruned as such), or as still open."""
        self._kept[entry.sequence] = entry
        if acknowledged_on_every_shard:
            self.done(entry.sequence)
        else:
            self._open.add(entry.sequence)

    # ------------------------------------------------------------ writing

    def _start_segment(self, first: int) -> None:
        """A segment of this writer's own, opening with the entries still needed; the files it replaces are
        deleted once it is durable."""
        assert self.local is not None
        if self._segment is not None:
            os.close(self._segment)
            self._segment = None
            self._old_files.append(self._segment_path or "")
        path = f"{self.folder}/{first:0{_DIGITS}d}.log"
        while self.filesystem.get_file_info(path).type != pafs.FileType.NotFound:
            first += 1  # a segment of a writer that died before its first entry
            path = f"{self.folder}/{first:0{_DIGITS}d}.log"
        head = b"".join(_line(_body(self._kept[s])) for s in sorted(self._kept))
        head += _line({"acknowledged": self.acknowledged})
        descriptor = os.open(os.path.join(self.local, path.rsplit("/", 1)[-1]),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND, 0o644)
        try:
            os.write(descriptor, head)
            os.fsync(descriptor)
            sync_folder(self.filesystem, self.folder)
        except BaseException:
            os.close(descriptor)
            self.filesystem.delete_file(path)
            raise
        self._segment, self._segment_path = descriptor, path
        self._segment_size, self._segment_entries = len(head), 0
        for old in self._old_files:
            if old and old != path:
                try:
                    self.filesystem.delete_file(old)
                except FileNotFoundError:
                    pass
        self._old_files = []

    def write(self, sequence: int, shards: dict[int, int]) -> None:
        """Makes a call's entry durable (before the call is sent); OSError leaves the journal as it was."""
        entry = Entry(sequence, dict(shards), self.acknowledged)
        if self.local is None:
            write_checked_json(self.filesystem, self.path(sequence), _body(entry), exclusive=True)
        else:
            if self._segment is None or self._segment_entries >= _SEGMENT_ENTRIES:
                self._start_segment(sequence)
            assert self._segment is not None
            line = _line(_body(entry))
            try:
                written = os.write(self._segment, line)
                if written != len(line):
                    raise OSError(f"a short write to {self._segment_path}")
                os.fdatasync(self._segment)
            except OSError:
                try:
                    os.ftruncate(self._segment, self._segment_size)  # no half entry before the next one
                    os.fdatasync(self._segment)
                except OSError:
                    os.close(self._segment)
                    self._segment = None  # the next call starts a new segment; this one ends torn
                raise
            self._segment_size += len(line)
            self._segment_entries += 1
        self._kept[sequence] = entry
        self._open.add(sequence)

    def entry(self, sequence: int) -> Entry | None:
        return self._kept.get(sequence)

    def done(self, sequence: int) -> None:
        """A call every shard it names has logged: moves `acknowledged` on and lets go of the entries that
        are not needed any more (a stale entry only names a call its shards hold)."""
        self._open.discard(sequence)
        self._max_done = max(self._max_done, sequence)
        below = min(self._open) - 1 if self._open else self._max_done
        self.acknowledged = max(self.acknowledged, min(self._max_done, below))
        entry = self._kept.get(sequence)
        if entry is None:
            return
        for shard in entry.shards:
            if self._newest_of_shard.get(shard, 0) < sequence:
                self._newest_of_shard[shard] = sequence
        needed = set(self._newest_of_shard.values())
        for old in [n for n in self._kept if n <= self.acknowledged and n not in needed]:
            del self._kept[old]
            if self.local is None:
                try:
                    self.filesystem.delete_file(self.path(old))
                except FileNotFoundError:
                    pass

    def close(self) -> None:
        """Records the last call acknowledged, so that opening checks the newest records against it."""
        if self._segment is not None:
            os.close(self._segment)
            self._segment = None
        write_checked_json(self.filesystem, f"{self.folder}/{CLOSED}", {"acknowledged": self.acknowledged})
