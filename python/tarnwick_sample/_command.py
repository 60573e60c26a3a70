"""What both runs of tarnwick-sample share, the single-machine one
(tarnwick_sample.cli) and the Dask one (tarnwick_sample.distributed_cli):
the settings a run writes into its output, the checks of its output path,
the generated graph of --demo, the summary and the progress bar. Neither
run is imported here."""

from __future__ import annotations

import dataclasses
import json
import math
import os
import sys
import threading
import time
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from importlib import metadata
from typing import Any, TextIO

import numpy as np

from tarnwick_sample.edges import PARQUET_SUFFIX, EdgeFileError, Edges

PROG = "tarnwick-sample"
# The key of the settings in a Parquet file's (or dataset's) key-value
# metadata, and the entry of an .npz file that holds them: a JSON object.
METADATA_KEY = "tarnwick"

# The kinds of line the unseeded function writes, counted by the seeded
# entry and the Dask path, in the core's order.
LINE_NAMES = {
    "first_ever_fallback": "first-ever fallbacks",
    "known_fallback": "all-known fallbacks",
    "empty_historical_pool": "empty historical pools",
    "empty_random_pool": "empty random pools",
}
FALLBACK_NOTE = (
    "a fallback draws an edge's random negatives from all the graph's nodes when no earlier node is left "
    "to draw from: at the first timestamp, or for a source already linked to every earlier node"
)

COMPRESSION_SUFFIXES = (".gz", ".bz2", ".xz")
INPUT_SUFFIXES = (".txt", ".csv", ".tsv", ".edges", ".dat", PARQUET_SUFFIX)

# The generated graph of --demo.
DEMO_EDGES = 20_000
DEMO_NODES = 2_000
DEMO_TIMESTAMPS = 500
DEMO_SEED = 0


class SamplingError(Exception):
    """The sampling failed: its message, for exit status 1."""


class RunState:
    """How far a run got, for the message of a stopped run."""

    written: str | None = None
    # A SIGTERM came; its exception may have been swallowed on the way.
    terminated: bool = False


def version() -> str:
    try:
        return metadata.version("tarnwick")
    except metadata.PackageNotFoundError:
        return "unknown"


@dataclass(frozen=True)
class Settings:
    """Everything that decides a run's rows: with the same input, the same
    settings give the same rows, on one machine or on a Dask cluster. The
    names of the seeded entry's arguments where it has them."""

    input: str | None  # None for --demo
    columns: tuple[str, str, str] | None  # as chosen, or the input's defaults; None for --demo
    is_directed: bool
    num_negatives_per_positive: int
    historical_negative_percentage: float
    seed: int | None  # None: drawn unseeded
    sample_from: int | None = None  # only edges at or after it get negatives
    sampled_column: str | None = None  # a Parquet input's boolean column choosing them
    tarnwick_version: str = dataclasses.field(default_factory=version)

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self))

    @classmethod
    def from_json(cls, text: str | bytes) -> Settings:
        fields = json.loads(text)
        if fields.get("columns") is not None:
            fields["columns"] = tuple(fields["columns"])
        return cls(**fields)

    def options(self) -> list[str]:
        """The command-line options that give these rows again."""
        argv = [] if self.columns is None else ["--columns", ",".join(self.columns)]
        argv += ["-n", str(self.num_negatives_per_positive), "--historical", repr(self.historical_negative_percentage)]
        if self.seed is not None:
            argv += ["--seed", str(self.seed)]
        if not self.is_directed:
            argv.append("--undirected")
        if self.sample_from is not None:
            argv.append(f"--sample-from={self.sample_from}")  # a negative value must not read as an option
        if self.sampled_column is not None:
            argv += ["--sampled", self.sampled_column]
        return argv

    def argv(self) -> list[str]:
        return [self.input if self.input is not None else "--demo", *self.options()]

    def sampling(self) -> str:
        if self.sample_from is not None:
            return f"at or after timestamp {self.sample_from}"
        if self.sampled_column is not None:
            return f"where column {self.sampled_column!r} is true"
        return "every edge"


def read_settings(path: str) -> Settings:
    """The settings written into an output of tarnwick-sample: an .npz
    file, a Parquet file or a Parquet dataset folder."""
    if path.lower().endswith(".npz"):
        with np.load(path) as data:
            return Settings.from_json(str(data[METADATA_KEY]))
    import pyarrow.parquet as pq

    if os.path.isdir(path):
        path = os.path.join(path, sorted(name for name in os.listdir(path) if name.endswith(".parquet"))[0])
    schema_metadata = pq.read_schema(path).metadata or {}
    return Settings.from_json(schema_metadata[METADATA_KEY.encode()])


def input_stem(path: str) -> str:
    """The name of an input file without its folder and its extensions:
    "edges" for "data/edges.txt.gz"."""
    name = os.path.basename(path)
    for suffixes in (COMPRESSION_SUFFIXES, INPUT_SUFFIXES):
        stem, ext = os.path.splitext(name)
        if stem and ext.lower() in suffixes:
            name = stem
    return name


def check_writable(path: str, *, dataset: bool = False) -> None:
    """Fails before any work when the output's folder cannot take the file
    (or the dataset folder)."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise EdgeFileError(f"{path}: cannot write: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise EdgeFileError(f"{path}: cannot write: the folder {folder} is not writable")
    if dataset:
        if os.path.exists(path) and not os.path.isdir(path):
            raise EdgeFileError(f"{path}: cannot write a dataset: is a file")
    elif os.path.isdir(path):
        raise EdgeFileError(f"{path}: cannot write: is a directory")


def demo_graph() -> Edges:
    """The graph of --demo: node activity follows a power law, a tenth of the
    edges repeat an earlier pair, and the edges share DEMO_TIMESTAMPS
    timestamps."""
    rng = np.random.default_rng(DEMO_SEED)
    weights = 1.0 / np.arange(1, DEMO_NODES + 1) ** 1.1
    weights /= weights.sum()
    sources = rng.choice(DEMO_NODES, size=DEMO_EDGES, p=weights)
    targets = rng.choice(DEMO_NODES, size=DEMO_EDGES, p=weights)
    repeat = rng.random(DEMO_EDGES) < 0.1
    picks = rng.integers(0, DEMO_EDGES, size=DEMO_EDGES)
    sources[repeat] = sources[picks[repeat]]
    targets[repeat] = targets[picks[repeat]]
    timestamps = np.sort(rng.integers(0, DEMO_TIMESTAMPS, size=DEMO_EDGES))
    return Edges(sources.astype(np.int32), targets.astype(np.int32), timestamps.astype(np.int64))


def print_summary(
    *,
    name: str,
    settings: Settings,
    edges: int,
    sampled: int,
    output: str,
    counts: Mapping[str, int],
    time_line: str,
) -> None:
    """The lines a run ends with, on standard output."""
    n = settings.num_negatives_per_positive
    mode = "directed" if settings.is_directed else "undirected"
    print(f"graph:       {name} ({mode})")
    everyone = settings.sample_from is None and settings.sampled_column is None
    print(f"edges:       {edges:,}" + ("" if everyone else f" ({sampled:,} sampled, {settings.sampling()})"))
    share = settings.historical_negative_percentage
    print(f"negatives:   {sampled * n:,} ({n} per edge, historical share {share}) written to {output}")
    print("lines:       " + ", ".join(f"{counts.get(kind, 0):,} {text}" for kind, text in LINE_NAMES.items()))
    if settings.input is None and (counts.get("first_ever_fallback") or counts.get("known_fallback")):
        print(f"             ({FALLBACK_NOTE})")
    print(f"settings:    {' '.join(settings.options())} (tarnwick {settings.tarnwick_version})")
    print(f"time:        {time_line}")


def terminal(stream: TextIO | None = None) -> bool:
    """Whether progress bars are drawn: on a terminal only, never in a
    pipe, a file or a test's captured output."""
    stream = sys.stderr if stream is None else stream
    try:
        return stream.isatty() and os.environ.get("TERM") != "dumb"
    except (AttributeError, ValueError):  # a replaced or closed stream
        return False


class Bar:
    """One line on standard error that tells how far a stage got: a bar
    when the total is known, the time spent otherwise. Redrawn at most ten
    times a second, from any thread; cleared by close()."""

    WIDTH = 30

    def __init__(self, label: str, stream: TextIO | None = None) -> None:
        self.label = label
        self._stream = sys.stderr if stream is None else stream
        self._start = time.monotonic()
        self._drawn = 0.0
        self._lock = threading.Lock()
        self._done: tuple[int, int] | None = None

    def update(self, done: int, total: int) -> None:
        with self._lock:
            self._done = (done, total)
            now = time.monotonic()
            if now - self._drawn >= 0.1 or done >= total:
                self._draw(now)

    def tick(self) -> None:
        with self._lock:
            self._draw(time.monotonic())

    def _draw(self, now: float) -> None:
        self._drawn = now
        elapsed = f"{now - self._start:.1f} s"
        if self._done is None:
            text = f"{self.label} ... {elapsed}"
        else:
            done, total = self._done
            share = min(1.0, done / total) if total else 1.0
            filled = math.floor(share * self.WIDTH)
            text = f"{self.label} [{'#' * filled}{'.' * (self.WIDTH - filled)}] {share:4.0%} {elapsed}"
        try:
            self._stream.write(f"\r\x1b[2K{text}")
            self._stream.flush()
        except (OSError, ValueError):
            pass

    def close(self) -> None:
        with self._lock:
            try:
                self._stream.write("\r\x1b[2K")
                self._stream.flush()
            except (OSError, ValueError):
                pass


@contextmanager
def progress_bar(label: str, *, ticking: bool = False) -> Iterator[Bar | None]:
    """A Bar for the block on a terminal, None elsewhere. A ticking bar
    redraws its time from a thread of its own, for a stage that tells
    nothing of its progress (it must release the interpreter lock)."""
    if not terminal():
        yield None
        return
    bar = Bar(label)
    bar.tick()
    stop = threading.Event()
    thread = None
    if ticking:

        def tick() -> None:
            while not stop.wait(0.2):
                bar.tick()

        thread = threading.Thread(target=tick, name="tarnwick-sample progress", daemon=True)
        thread.start()
    try:
        yield bar
    finally:
        stop.set()
        if thread is not None:
            thread.join()
        bar.close()


def as_arguments(settings: Settings) -> dict[str, Any]:
    """The settings as the seeded entry's keyword arguments."""
    return {
        "is_directed": settings.is_directed,
        "num_negatives_per_positive": settings.num_negatives_per_positive,
        "historical_negative_percentage": settings.historical_negative_percentage,
        "seed": settings.seed,
    }
