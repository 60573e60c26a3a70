#!/usr/bin/env bash
# Sets up, then runs tarnwick-sample: on a generated graph without
# arguments, otherwise with the arguments given:
#   scripts/run.sh                                        # tarnwick-sample --demo
#   scripts/run.sh ../shared/data/CollegeMsg.txt --negatives 5
# The .npz file is written to the current folder (see --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
if (($# == 0)); then
  set -- --demo
fi
exec "$root/.venv/bin/tarnwick-sample" "$@"
