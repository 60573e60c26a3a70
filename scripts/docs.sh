#!/usr/bin/env bash
# The docs, checked: sets up (scripts/setup.sh, then the docs extra of
# pyproject.toml into .venv), builds docs/ into docs/_build/html with Sphinx
# (warnings are errors, every internal reference must resolve: nitpicky),
# checks every link between the built pages, the release named by
# CITATION.cff and CHANGELOG.md, and runs every code example of the docs and
# the README (docs/test_examples.py). Extra arguments go to that pytest run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The extra's own requirements; the module itself is setup.sh's install.
mapfile -t docs_requires < <(.venv/bin/python -c '
import re, tomli
with open("pyproject.toml", "rb") as f:
    extras = tomli.load(f)["project"]["optional-dependencies"]
def expand(name):
    for requirement in extras[name]:
        own = re.fullmatch(r"tarnwick\[(.*)\]", requirement)
        if own:
            for extra in own.group(1).split(","):
                yield from expand(extra.strip())
        else:
            yield requirement
print("\n".join(expand("docs")))')
.venv/bin/python -m pip install -q "${docs_requires[@]}"

echo "== sphinx-build (html, warnings as errors)"
rm -rf docs/_build docs/_generated
.venv/bin/python -m sphinx -W --keep-going -n -q -b html docs docs/_build/html
.venv/bin/python docs/check_links.py docs/_build/html

echo "== the release named by CITATION.cff and CHANGELOG.md"
.venv/bin/python - <<'PY'
import re, sys
from importlib import metadata
version = metadata.version("tarnwick")
cited = re.search(r'^version:\s*"?([^"\n]+)"?', open("CITATION.cff").read(), re.M)
problems = []
if not cited or cited.group(1) != version:
    problems.append(f"CITATION.cff names version {cited and cited.group(1)}, the package is {version}")
if f"({version})" not in open("CHANGELOG.md").read() and f"## {version}" not in open("CHANGELOG.md").read():
    problems.append(f"CHANGELOG.md has no section for {version}")
if problems:
    sys.exit("docs: " + "; ".join(problems))
print(f"version {version}: CITATION.cff and CHANGELOG.md agree")
PY

echo "== the examples"
cd docs
exec ../.venv/bin/python -m pytest -q -p no:cacheprovider test_examples.py "$@"
