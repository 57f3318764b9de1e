"""The driver's journal of calls: before a call is sent, its number, its shards and the checksum of each
shard's rows are durable at the fleet's location, so that after any crash the fleet knows which calls may
have reached some shards and not others.

    <location>/journal/<sequence>.json     one call: {"sequence", "shards": {shard: crc}, "acknowledged"}
    <location>/journal/closed.json         the last call acknowledged when the fleet was closed

`acknowledged` is the highest number up to which every call had been acknowledged when the entry was
written: a call at or below it was returned to its caller, so every shard it names must hold it. Entries
are deleted once they are not needed to tell that: a call acknowledged on every shard is kept only while
it is the newest call of one of its shards (whose last record it vouches for). Writing an entry costs
one small file made durable (two fsyncs on a local disk) per call.
"""

from __future__ import annotations

from dataclasses import dataclass

import pyarrow.fs as pafs

from .arrow_files import DamagedFile, is_temporary, read_checked_json, sync_folder, write_checked_json
from .errors import ChangelogError

FOLDER = "journal"
CLOSED = "closed.json"
_DIGITS = 20


@dataclass(frozen=True)
class Entry:
    """One call as journaled: its number, and each shard it gives rows to with their CRC-32."""

    sequence: int
    shards: dict[int, int]
    acknowledged: int


class Journal:
    """The journal of one fleet location, and which of its entries are still needed."""

    def __init__(self, filesystem: pafs.FileSystem, root: str) -> None:
        self.filesystem, self.folder = filesystem, f"{root}/{FOLDER}"
        self.acknowledged = 0
        self.set_aside: list[str] = []
        # Entries kept on disk, and for each shard the newest acknowledged call that names it.
        self._kept: dict[int, Entry] = {}
        self._newest_of_shard: dict[int, int] = {}
        self._open: set[int] = set()  # written, not yet logged by every shard it names
        self._max_done = 0

    def path(self, sequence: int) -> str:
        return f"{self.folder}/{sequence:0{_DIGITS}d}.json"

    def create(self) -> None:
        self.filesystem.create_dir(self.folder, recursive=True)

    # ------------------------------------------------------------ reading at open

    def read(self) -> list[Entry]:
        """Every entry, in order; temporary files of unfinished writes are set aside into torn/ (a call whose
        entry never became durable was never sent). A damaged entry raises ChangelogError naming it."""
        if self.filesystem.get_file_info(self.folder).type != pafs.FileType.Directory:
            raise ChangelogError(f"the fleet's journal folder {self.folder} is missing", self.folder)
        entries = []
        for info in self.filesystem.get_file_info(pafs.FileSelector(self.folder)):
            name = info.path.rsplit("/", 1)[-1]
            if is_temporary(name):
                torn = f"{self.folder}/torn"
                self.filesystem.create_dir(torn, recursive=True)
                self.filesystem.move(info.path, f"{torn}/{name}")
                sync_folder(self.filesystem, torn)
                self.set_aside.append(f"{torn}/{name}")
                continue
            if name == CLOSED:
                self.acknowledged = max(self.acknowledged, self._read_closed(info.path))
                continue
            stem = name.removesuffix(".json")
            if info.type != pafs.FileType.File or len(stem) != _DIGITS or not stem.isdigit() \
                    or not name.endswith(".json"):
                continue
            entries.append(self._read_entry(info.path, int(stem)))
        entries.sort(key=lambda e: e.sequence)
        for entry in entries:
            self.acknowledged = max(self.acknowledged, entry.acknowledged)
            self._kept[entry.sequence] = entry
        return entries

    def _read_closed(self, path: str) -> int:
        try:
            return int(read_checked_json(self.filesystem, path)["acknowledged"])
        except (DamagedFile, KeyError, TypeError, ValueError) as error:
            raise ChangelogError(f"the journal file {path} is damaged: {error}", path) from error

    def _read_entry(self, path: str, sequence: int) -> Entry:
        try:
            body = read_checked_json(self.filesystem, path)
            if body["sequence"] != sequence:
                raise ValueError(f"it holds call {body['sequence']}")
            shards = {int(shard): int(crc) for shard, crc in body["shards"].items()}
            return Entry(sequence, shards, int(body["acknowledged"]))
        except (DamagedFile, KeyError, TypeError, ValueError, AttributeError) as error:
            raise ChangelogError(f"the journal entry {path} is damaged: {error}", path) from error

    def keep(self, entry: Entry, acknowledged_on_every_shard: bool) -> None:
        """Takes over an entry found at open: as acknowledged (and pruned as such), or as still open."""
        self._kept[entry.sequence] = entry
        if acknowledged_on_every_shard:
            self.done(entry.sequence)
        else:
            self._open.add(entry.sequence)

    def forget(self, sequence: int) -> None:
        """Deletes the entry of a call that reached no shard: it was never made."""
        self._kept.pop(sequence, None)
        self._open.discard(sequence)
        self.filesystem.delete_file(self.path(sequence))

    # ------------------------------------------------------------ writing

    def write(self, sequence: int, shards: dict[int, int]) -> None:
        """Makes a call's entry durable (before the call is sent)."""
        entry = Entry(sequence, dict(shards), self.acknowledged)
        write_checked_json(self.filesystem, self.path(sequence),
                           {"sequence": sequence, "shards": {str(s): c for s, c in shards.items()},
                            "acknowledged": self.acknowledged}, exclusive=True)
        self._kept[sequence] = entry
        self._open.add(sequence)

    def entry(self, sequence: int) -> Entry | None:
        return self._kept.get(sequence)

    def done(self, sequence: int) -> None:
        """A call every shard it names has logged: moves `acknowledged` on and deletes the entries it makes
        unneeded (deletions need no fsync: a stale entry only names a call its shards hold)."""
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
            try:
                self.filesystem.delete_file(self.path(old))
            except FileNotFoundError:
                pass

    def close(self) -> None:
        """Records the last call acknowledged, so that opening checks the newest records against it."""
        write_checked_json(self.filesystem, f"{self.folder}/{CLOSED}", {"acknowledged": self.acknowledged})
