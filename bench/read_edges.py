"""How long tarnwick-sample takes to read an edge file.

Generates a SNAP-like temporal edge list (a header line, then `src dst
unix_time` with ids below 2 million and ascending timestamps), 10 million
lines by default, and times tarnwick_sample.read_edges on it: the best of
--repeat runs, each in a fresh process so that the page cache is the only
thing shared (it is warm after the first run, as for a user who reads the
same file again). With --compare, the same file is read side by side by
plain pyarrow.csv (the reader without our checks), pandas.read_csv and
numpy.loadtxt when installed. Then the second pass: the same file with a
comment as its last line (an irregular file, read as lines), and with a bad
last line (the error path, which names the line).

    python bench/read_edges.py                  # 10 million lines
    python bench/read_edges.py --compare --keep bench/results/edges10m.txt
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# name: (imports, a read of PATH that leaves the number of rows in n)
READERS = {
    "read_edges": ("from tarnwick_sample import read_edges", "n = len(read_edges(PATH).sources)"),
    "pandas.read_csv": (
        "import pandas as pd",
        "n = len(pd.read_csv(PATH, sep=r'\\s+', header=None, skiprows=1, usecols=[0, 1, 2], na_filter=False))",
    ),
    "pyarrow.csv": (
        "import pyarrow.csv as pc",
        "n = pc.read_csv(PATH, read_options=pc.ReadOptions(skip_rows=1, autogenerate_column_names=True),"
        " parse_options=pc.ParseOptions(delimiter=' ')).num_rows",
    ),
    "numpy.loadtxt": ("import numpy as np", "n = len(np.loadtxt(PATH, skiprows=1, dtype=np.int64))"),
}
# The second pass: an irregular file, and the error path.
IRREGULAR = ("from tarnwick_sample import read_edges", "n = len(read_edges(PATH).sources)")
BAD_LINE = (
    "from tarnwick_sample import EdgeFileError, read_edges",
    "try:\n    read_edges(PATH)\nexcept EdgeFileError as error:\n    n = str(error)",
)


def generate(path: str, lines: int, seed: int = 0) -> None:
    rng = np.random.default_rng(seed)
    chunk = 1_000_000
    start_time = 1_082_040_961
    with open(path, "w") as f:
        f.write("src dst time\n")
        for begin in range(0, lines, chunk):
            size = min(chunk, lines - begin)
            src = rng.integers(0, 2_000_000, size)
            dst = rng.integers(0, 2_000_000, size)
            ts = start_time + begin * 30 + np.sort(rng.integers(0, size * 30, size))
            block = np.char.add(
                np.char.add(np.char.add(src.astype(str), " "), np.char.add(dst.astype(str), " ")), ts.astype(str)
            )
            f.write("\n".join(block.tolist()))
            f.write("\n")


def time_reader(reader: tuple[str, str], path: str) -> tuple[float, str]:
    """Seconds of one read in a fresh interpreter, imports excluded, and
    what it gave (rows, or the message)."""
    imports, read = reader
    script = (
        f"import time\nPATH = {path!r}\n{imports}\nstart = time.perf_counter()\n{read}\n"
        "print(time.perf_counter() - start, n)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    seconds, result = out.split(" ", 1)
    return float(seconds), result.strip()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=10_000_000, help="edge lines to generate (default 10,000,000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each reader; the best counts (default 3)")
    parser.add_argument("--compare", action="store_true", help="also time pandas, pyarrow and numpy.loadtxt")
    parser.add_argument("--keep", metavar="PATH", help="generate into PATH and keep it (reused when present)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="read-edges-")
    path = args.keep or os.path.join(folder, "edges.txt")
    if not (args.keep and os.path.exists(path)):
        start = time.perf_counter()
        generate(path, args.lines)
        print(f"generated {args.lines:,} lines in {time.perf_counter() - start:.1f} s")
    size = os.path.getsize(path)
    print(f"file: {path}, {size / 1e6:.0f} MB")

    readers = READERS if args.compare else {"read_edges": READERS["read_edges"]}
    for name, reader in readers.items():
        module = name.split(".")[0]
        if importlib.util.find_spec(module) is None:
            print(f"{name:16} not installed")
            continue
        runs = [time_reader(reader, path) for _ in range(1 if name == "numpy.loadtxt" else args.repeat)]
        best = min(seconds for seconds, _ in runs)
        rows = int(runs[0][1])
        print(
            f"{name:16} {best:6.2f} s  ({rows / best / 1e6:5.1f} M lines/s, {size / best / 1e6:5.0f} MB/s; "
            f"runs {', '.join(f'{s:.2f}' for s, _ in runs)})"
        )

    try:
        for label, line, reader in (("comment last", "# end\n", IRREGULAR), ("bad last line", "1 x 3\n", BAD_LINE)):
            with open(path, "rb+") as f:
                f.truncate(size)
                f.seek(size)
                f.write(line.encode())
            seconds, result = time_reader(reader, path)
            print(f"{label:16} {seconds:6.2f} s  ({result})")
    finally:
        if args.keep:
            with open(path, "rb+") as f:
                f.truncate(size)
        else:
            os.remove(path)
            os.rmdir(folder)


if __name__ == "__main__":
    main()
