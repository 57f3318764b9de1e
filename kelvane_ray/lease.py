"""One writer per fleet location: a lease file created exclusively, kept alive by its holder's heartbeat.

    <location>/lease.json    {"owner", "host", "pid", "cluster", "heartbeat", "beats", "interval"}

The holder rewrites the file every `interval` seconds (a sixth of its timeout, at most one second), each
time after checking that the file still names it. Another process that finds the lease either sees it beat
(a live writer: refused at once) or watches it stand still for the timeout, or finds its last heartbeat
older than the timeout, and then takes it over. The shards check the owner named in the file before they
log a call, so a writer whose lease was taken over cannot log anything more.
"""

from __future__ import annotations

import os
import secrets
import socket
import threading
import time
from typing import Any

import pyarrow.fs as pafs

from .arrow_files import DamagedFile, read_checked_json, write_checked_json
from .errors import ChangelogError, WriterError

FILE = "lease.json"


def lease_path(root: str) -> str:
    return f"{root}/{FILE}"


def read_lease(filesystem: pafs.FileSystem, root: str) -> dict[str, Any] | None:
    """The lease's body, None when there is none; ChangelogError when it is damaged."""
    path = lease_path(root)
    try:
        body = read_checked_json(filesystem, path)
        for name in ("owner", "beats", "heartbeat", "interval"):
            body[name]  # noqa: B018 - every lease has them
        return body
    except FileNotFoundError:
        return None
    except (DamagedFile, KeyError) as error:
        raise ChangelogError(f"the lease file {path} is damaged ({error}); if no writer runs on this fleet, "
                             "delete it", path) from error


def describe(body: dict[str, Any]) -> str:
    return f"process {body.get('pid')} on {body.get('host')} (Ray cluster {body.get('cluster') or '?'})"


class Lease:
    """The lease this process holds on a location, and the thread that keeps it alive."""

    def __init__(self, filesystem: pafs.FileSystem, root: str, timeout: float, cluster: str) -> None:
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"lease_timeout must be a positive number of seconds, got {timeout!r}")
        self.filesystem, self.root, self.timeout = filesystem, root, float(timeout)
        self.interval = min(self.timeout / 6, 1.0)
        self.owner = secrets.token_hex(8)
        self.lost: str | None = None  # why this process no longer holds the lease
        self.taken_over: dict[str, Any] | None = None  # the dead writer's lease this one replaced
        self._body: dict[str, Any] = {"owner": self.owner, "host": socket.gethostname(), "pid": os.getpid(), "cluster": cluster,
                      "heartbeat": time.time(), "beats": 0, "interval": self.interval}
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    # ------------------------------------------------------------ taking it

    def acquire(self) -> None:
        """Creates the lease, or takes over a dead writer's; WriterError when a live writer holds it."""
        path = lease_path(self.root)
        while True:
            try:
                write_checked_json(self.filesystem, path, self._body, exclusive=True)
                break
            except FileExistsError:
                pass
            held = read_lease(self.filesystem, self.root)
            if held is None:
                continue  # released (or moved aside by another taker) meanwhile
            # Never less than a few of the holder's own beats, whatever this process was told.
            timeout = max(self.timeout, 3 * float(held["interval"]))
            if time.time() - float(held["heartbeat"]) <= timeout and not self._stands_still(held, timeout):
                raise WriterError(f"the fleet at {self.root} has a writer: {describe(held)} holds its lease "
                                  f"(heartbeat {time.time() - float(held['heartbeat']):.1f} s ago); a lease "
                                  f"whose heartbeat stops is taken over after lease_timeout={self.timeout:g} s")
            stale = f"{path}.stale-{self.owner}"
            try:
                self.filesystem.move(path, stale)  # only one taker moves it
            except (FileNotFoundError, OSError):
                continue
            self.taken_over = held
            try:
                self.filesystem.delete_file(stale)
            except OSError:
                pass
        self._thread = threading.Thread(target=self._beat, name=f"kelvane_ray lease {self.root}", daemon=True)
        self._thread.start()

    def _stands_still(self, held: dict[str, Any], timeout: float) -> bool:
        """Watches a lease: False as soon as it beats (or changes hands), True once it stood still for the
        timeout."""
        deadline = time.monotonic() + timeout
        pause = min(max(float(held.get("interval", 1.0)), 0.01) / 4, 0.25)
        while time.monotonic() < deadline:
            time.sleep(pause)
            now = read_lease(self.filesystem, self.root)
            if now is None or now["owner"] != held["owner"] or now["beats"] != held["beats"]:
                return False
        return True

    # ------------------------------------------------------------ keeping it

    def _beat(self) -> None:
        failing_since: float | None = None
        while not self._stop.wait(self.interval):
            try:
                held = read_lease(self.filesystem, self.root)
            except (ChangelogError, OSError) as error:
                held, failure = None, str(error)
            else:
                failure = "it is gone"
            if held is None or held["owner"] != self.owner:
                self.lost = (f"this process lost the lease of the fleet at {self.root}: "
                             + (f"{describe(held)} holds it" if held is not None else failure))
                return
            self._body["beats"] += 1
            self._body["heartbeat"] = time.time()
            try:
                write_checked_json(self.filesystem, lease_path(self.root), self._body)
                failing_since = None
            except OSError as error:
                # A full disk: another writer may take over once the heartbeat is older than the timeout.
                failing_since = failing_since or time.monotonic()
                if time.monotonic() - failing_since > self.timeout / 2:
                    self.lost = f"the lease of the fleet at {self.root} could not be renewed: {error}"
                    return

    def check(self) -> None:
        """WriterError unless this process still holds the lease."""
        if self.lost is not None:
            raise WriterError(self.lost, logged="none")

    def abandon(self) -> None:
        """Stops the heartbeat and leaves the file, as a process that died would."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join()

    def release(self) -> None:
        """Stops the heartbeat and deletes the lease if this process still holds it."""
        self.abandon()
        try:
            held = read_lease(self.filesystem, self.root)
            if held is not None and held["owner"] == self.owner:
                self.filesystem.delete_file(lease_path(self.root))
        except (ChangelogError, OSError):
            pass  # the next writer judges the file by its heartbeat
