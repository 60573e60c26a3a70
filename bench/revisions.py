"""Builds the module of any git revision once, cached by commit sha.

The revision's tree is exported with `git archive` (uncommitted changes are
not part of a revision) into build/bench-revs/<sha>/src and installed with
`pip install --target build/bench-revs/<sha>/site`; a child process then
imports it by putting that directory first on PYTHONPATH, and this
environment's oneTBB runtime on LD_LIBRARY_PATH.
"""

from __future__ import annotations

import importlib.metadata
import os
import shutil
import subprocess
import sys
import tarfile
from dataclasses import dataclass

from workloads import REPO_ROOT

CACHE = os.path.join(REPO_ROOT, "build", "bench-revs")


@dataclass
class Module:
    role: str  # "current" or "earlier"
    rev: str | None  # requested revision, None for the installed module
    sha: str | None
    pythonpath: str | None  # None: whatever `import tarnwick` finds

    @property
    def label(self) -> str:
        return f"{self.rev} ({self.sha[:10]})" if self.sha else "installed module"

    def env(self) -> dict:
        env = dict(os.environ)
        env.pop("DEBUG_MODE", None)  # progress lines would be timed too
        if self.pythonpath:
            env["PYTHONPATH"] = os.pathsep.join(p for p in (self.pythonpath, env.get("PYTHONPATH")) if p)
            # The module looks for libtbb beside the prefix it is installed
            # in, which a --target folder is not: it loads the oneTBB runtime
            # of this environment, the one the installed module uses too.
            runtime = tbb_runtime_dir()
            if runtime:
                env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (runtime, env.get("LD_LIBRARY_PATH")) if p)
        return env


def tbb_runtime_dir() -> str | None:
    """The folder of the `tbb` wheel's libtbb.so.12 in this environment."""
    try:
        files = importlib.metadata.files("tbb") or []
    except importlib.metadata.PackageNotFoundError:
        return None
    for file in files:
        if file.name == "libtbb.so.12":
            return os.path.dirname(os.path.abspath(file.locate()))
    return None


def git(*args: str) -> str:
    return subprocess.run(["git", *args], cwd=REPO_ROOT, check=True, capture_output=True, text=True).stdout.strip()


def resolve(rev: str) -> str:
    try:
        return git("rev-parse", "--verify", "--quiet", f"{rev}^{{commit}}")
    except subprocess.CalledProcessError:
        raise SystemExit(f"error: {rev!r} is not a commit of {REPO_ROOT}") from None


def build(rev: str, role: str, log=sys.stderr) -> Module:
    sha = resolve(rev)
    root = os.path.join(CACHE, sha)
    site = os.path.join(root, "site")
    stamp = os.path.join(root, "built")
    if os.path.exists(stamp):
        print(f"{role} module: {rev} = {sha[:10]}, cached in {os.path.relpath(site, REPO_ROOT)}", file=log)
        return Module(role, rev, sha, site)

    print(
        f"{role} module: building {rev} = {sha[:10]} into {os.path.relpath(site, REPO_ROOT)} (once)...",
        file=log,
        flush=True,
    )
    src = os.path.join(root, "src")
    for path in (src, site):
        shutil.rmtree(path, ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.Popen(["git", "archive", "--format=tar", sha], cwd=REPO_ROOT, stdout=subprocess.PIPE)
    with tarfile.open(fileobj=archive.stdout, mode="r|") as tar:
        tar.extractall(src)
    if archive.wait() != 0:
        raise SystemExit(f"error: git archive {sha} failed")

    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")  # the machine is shared
    command = [
        sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-warn-script-location",
        "--target", site, "-C", f"build-dir={os.path.join(root, 'build')}", src,
    ]  # fmt: skip
    if subprocess.run(command, env=env, stdout=log, stderr=log).returncode != 0:
        raise SystemExit(f"error: building {rev} ({sha[:10]}) failed; see the output above")
    with open(stamp, "w") as f:
        f.write(sha + "\n")
    return Module(role, rev, sha, site)
