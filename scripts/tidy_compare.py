"""Compares clang-tidy's findings with the list of known ones.

Usage: tidy_compare.py FINDINGS KNOWN. FINDINGS holds one "path:line:col:
warning: message [check]" a line; KNOWN one "path check count" a line (#
starts a comment). A (path, check) pair with more findings than KNOWN allows
fails, and all its findings are shown, since line numbers cannot tell the
old from the new. Exits 1 on any such pair.
"""

import collections
import re
import sys

FINDING = re.compile(r"(?P<path>[^:]+):\d+:\d+: (?:warning|error): .*\[(?P<check>[\w.,-]+)\]$")


def main() -> int:
    findings_file, known_file = sys.argv[1], sys.argv[2]
    by_key: dict[tuple[str, str], list[str]] = collections.defaultdict(list)
    for line in open(findings_file).read().splitlines():
        match = FINDING.match(line)
        key = (match["path"], match["check"]) if match else (line, "?")
        by_key[key].append(line)
    known: dict[tuple[str, str], int] = {}
    for entry in open(known_file).read().splitlines():
        entry = entry.split("#", 1)[0].strip()
        if entry:
            path, check, count = entry.split()
            known[(path, check)] = int(count)

    new = {key: lines for key, lines in by_key.items() if len(lines) > known.get(key, 0)}
    kept = {key: lines for key, lines in by_key.items() if key not in new}
    fixed = [f"{path} {check}" for (path, check), count in known.items() if len(by_key.get((path, check), [])) < count]
    if kept:
        print(f"tidy: {sum(map(len, kept.values()))} known finding(s) of {known_file}, left for a change of their own:")
        for lines in kept.values():
            print("\n".join("  " + line for line in lines))
    if fixed:
        print(f"tidy: fewer findings than {known_file} lists, lower or remove: {', '.join(fixed)}")
    if new:
        print(f"tidy: new finding(s), more than {known_file} allows:")
        for lines in new.values():
            print("\n".join("  " + line for line in lines))
        return 1
    print(f"tidy: no new finding ({sum(map(len, by_key.values()))} in all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
