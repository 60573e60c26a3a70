"""Sphinx configuration of tarnwick's documentation (scripts/docs.sh builds it)."""

from __future__ import annotations

import ast
import pathlib
import runpy
import sys
from importlib import metadata
from typing import Any

import tarnwick

HERE = pathlib.Path(__file__).resolve().parent

project = "tarnwick"
author = "the tarnwick developers"
copyright = "the tarnwick developers"
release = metadata.version("tarnwick")
version = release

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinxarg.ext"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "_generated", "README.md"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
html_theme = "alabaster"
html_static_path: list[str] = []
html_title = f"tarnwick {release}"
html_theme_options = {"description": "Negative edges for temporal graphs", "fixed_sidebar": True}
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}

# Every internal reference must resolve. Nothing is fetched at build time, so
# the names of other projects' objects (NumPy, pandas, Dask, pyarrow,
# typing) have no target and are not checked.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|pandas|pd|dask|dd|pyarrow|pa|typing|collections|os|numpy\.typing)(\..*)?"),
    (r"py:.*", r"(NDArray|ArrayLike|SupportsIndex|SupportsFloat|Any|Sequence|PathLike|DataFrame|Series)(\[.*)?"),
    (r"py:.*", r"(int|float|bool|str|None|tuple|list|dict|bytes|type|object)"),
    (r"py:.*", r"(numpy\.)?(int32|int64|uint8|uint32|bool_|intp|generic|dtype|ndarray)(\[.*)?"),
]

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
autodoc_default_options = {"members": True, "undoc-members": False}

# The extension module's own docstring is one line; its stub (the
# tarnwick-stubs package the wheel ships) holds the signature users see and
# the contract in short. The reference shows the stub's.
STUB = pathlib.Path(tarnwick.__file__).resolve().parent / "tarnwick-stubs" / "__init__.pyi"


def _stub_functions() -> dict[str, ast.FunctionDef]:
    if not STUB.exists():
        sys.exit(f"docs: the stub {STUB} is missing; install the module (scripts/setup.sh)")
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def _stub_signature(node: ast.FunctionDef) -> tuple[str, str]:
    text = ast.unparse(node)
    head = text.split("\n", 1)[0]
    params = head[head.index("(") : head.rindex(")") + 1]
    returns = ast.unparse(node.returns) if node.returns is not None else ""
    return params, returns


def _tarnwick_signature(app: Any, what: str, name: str, obj: Any, options: Any, signature: Any, ret: Any) -> Any:
    if name.startswith("tarnwick.") and name.count(".") == 1:
        node = _stub_functions().get(name.split(".")[1])
        if node is not None:
            return _stub_signature(node)
    return None


def _tarnwick_docstring(app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    if name.startswith("tarnwick.") and name.count(".") == 1:
        node = _stub_functions().get(name.split(".")[1])
        doc = ast.get_docstring(node) if node is not None else None
        if doc:
            lines[:] = doc.splitlines() + [""]


def _reexported(app: Any, env: Any, node: Any, contnode: Any) -> Any:
    # Docstrings of tarnwick_sample's submodules name what the package
    # re-exports by its short name: resolve it to the package's entry.
    module = node.get("py:module") or ""
    target = node.get("reftarget", "")
    if node.get("refdomain") != "py" or not module.startswith("tarnwick_sample.") or "." in target:
        return None
    node = node.deepcopy()
    node["py:module"] = "tarnwick_sample"
    return env.get_domain("py").resolve_xref(env, node["refdoc"], app.builder, node["reftype"], target, node, contnode)


def _figures(app: Any) -> None:
    # Drawn at every build from the worked example's own edges.
    runpy.run_path(str(HERE / "figures" / "pools.py"), run_name="__main__")


def setup(app: Any) -> dict[str, Any]:
    app.connect("builder-inited", _figures)
    app.connect("autodoc-process-signature", _tarnwick_signature)
    app.connect("autodoc-process-docstring", _tarnwick_docstring)
    app.connect("missing-reference", _reexported)
    return {"parallel_read_safe": True}
