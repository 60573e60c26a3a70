"""Runs every code example of the docs and of the README, so that none can
rot: scripts/docs.sh runs this file with pytest after the HTML build.

Each page's ``python`` blocks run in order in one namespace, and its ``sh``
blocks with bash, all in a fresh folder of the page's own. A block is left
out when the line above its fence (blank lines aside) says why:
``% not run: REASON`` (a MyST comment; ``<!-- not run: REASON -->`` in the
README, which GitHub shows). ``% needs: WHAT, ...`` skips the block, with
its reason, where one of these is missing: a module (``torch``), an option
of ``tarnwick-sample`` (``--seed``) or a keyword of a function
(``tarnwick_sample.distributed.sample_negatives(seed)``). A block that
follows a failed one of its page is skipped.
"""

from __future__ import annotations

import importlib
import importlib.util
import inspect
import os
import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any

import pytest

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
RUN = {"python": "python", "py": "python", "sh": "sh", "bash": "sh"}
FENCE = re.compile(r"^(?P<fence>`{3,}|~{3,})\s*(?:\{code-block\}\s*)?(?P<lang>[\w-]*)")
MARK = re.compile(r"^(?:%|<!--)\s*(?P<kind>not run|needs):\s*(?P<what>.*?)\s*(?:-->)?$")
# Why a module a block needs may be missing, shown with the skip.
HINTS = {
    "torch": "torch is not installed (pip install torch==2.13.0 gives its CPU build on CPython 3.11)",
    "dask": "Dask is not installed (pip install '.[dask]')",
    "distributed": "Dask's distributed is not installed (pip install '.[dask]')",
}


def missing(need: str) -> str | None:
    """Why `need` is not met here, or None when it is."""
    if need.startswith("--"):
        from tarnwick_sample.cli import build_parser

        options = {option for action in build_parser()._actions for option in action.option_strings}
        return None if need in options else f"tarnwick-sample has no {need} option in this build"
    keyword = re.fullmatch(r"([\w.]+)\.(\w+)\((\w+)\)", need)
    if keyword:
        module, function, name = keyword.groups()
        if importlib.util.find_spec(module.split(".")[0]) is None:
            return f"{module} is not installed"
        try:
            parameters = inspect.signature(getattr(importlib.import_module(module), function)).parameters
        except ImportError as error:
            return f"{module} cannot be imported: {error}"
        return None if name in parameters else f"{module}.{function} takes no {name} in this build"
    if importlib.util.find_spec(need) is None:
        return HINTS.get(need, f"{need} is not installed")
    return None


@dataclass
class Block:
    page: str
    line: int
    lang: str
    code: str
    skip: str | None = None
    needs: list[str] = field(default_factory=list)


def pages() -> list[pathlib.Path]:
    found = [p for p in sorted(DOCS.rglob("*.md")) if "_build" not in p.parts]
    return [*found, ROOT / "README.md"]


def blocks(path: pathlib.Path) -> list[Block]:
    lines = path.read_text().splitlines()
    name = str(path.relative_to(ROOT))
    found: list[Block] = []
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        fence, lang = match["fence"], match["lang"]
        start = i + 1
        end = start
        while end < len(lines) and not lines[end].startswith(fence):
            end += 1
        body = [line for line in lines[start:end] if not line.startswith(":")]  # directive options
        block = Block(name, i + 1, RUN.get(lang, ""), "\n".join(body) + "\n")
        above = i - 1
        while above >= 0 and lines[above].strip() == "":
            above -= 1
        while above >= 0 and (mark := MARK.match(lines[above].strip())):
            if mark["kind"] == "not run":
                block.skip = mark["what"]
            else:
                block.needs += [m.strip() for m in mark["what"].split(",") if m.strip()]
            above -= 1
        if block.lang:
            found.append(block)
        i = end + 1
    return found


ALL = [block for page in pages() for block in blocks(page)]


@dataclass
class PageState:
    folder: pathlib.Path
    namespace: dict[str, Any]
    failed: bool = False


_states: dict[str, PageState] = {}


@pytest.fixture
def state(block: Block, tmp_path_factory: pytest.TempPathFactory) -> PageState:
    if block.page not in _states:
        folder = tmp_path_factory.mktemp(re.sub(r"\W", "_", block.page))
        _states[block.page] = PageState(folder, {"__name__": "__main__"})
    return _states[block.page]


@pytest.fixture
def block(request: pytest.FixtureRequest) -> Block:
    return request.param  # type: ignore[no-any-return]


@pytest.mark.parametrize("block", ALL, ids=[f"{b.page}:{b.line}" for b in ALL], indirect=True)
def test_example(block: Block, state: PageState, monkeypatch: pytest.MonkeyPatch) -> None:
    if block.skip:
        pytest.skip(f"not run: {block.skip}")
    for need in block.needs:
        reason = missing(need)
        if reason:
            pytest.skip(reason)
    if state.failed:
        pytest.skip("an earlier example of this page failed")
    monkeypatch.chdir(state.folder)
    monkeypatch.delenv("DEBUG_MODE", raising=False)
    bin_dir = os.path.dirname(sys.executable)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    state.failed = True
    if block.lang == "python":
        exec(compile(block.code, f"{block.page}:{block.line}", "exec"), state.namespace)
    else:
        proc = subprocess.run(
            ["bash", "-euo", "pipefail", "-c", block.code],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert proc.returncode == 0, (
            f"{block.page}:{block.line}: exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
        )
    state.failed = False
