#!/usr/bin/env bash
# Sets up, then samples negatives for a generated temporal graph, or for the
# edge file given as the first argument. Other arguments go to the example:
#   scripts/run.sh                               # generated graph
#   scripts/run.sh ../shared/data/CollegeMsg.txt --negatives 5
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/sample_graph.py "$@"
