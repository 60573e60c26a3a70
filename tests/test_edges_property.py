"""read_edges against a plain reference reader, on generated files: runs of
spaces, tabs and commas, CRLF line ends, comments of both kinds within and
between lines, headers, extra and weight columns, hexadecimal, floats,
signs, leading zeros, out-of-range ids, empty fields and blank lines. Both
give the same edges, or an error on the same line (or, for a file-level
error, of the same kind). Compressed files take the same paths through
another stream, so some examples are gzipped."""

import gzip
import re

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from tarnwick_sample import EdgeFileError, read_edges

settings.register_profile(
    "tarnwick-reader",
    max_examples=300,
    deadline=None,
    derandomize=True,  # the same examples on every run, so CI is reproducible
    database=None,
    phases=[Phase.explicit, Phase.generate, Phase.shrink],
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture],
)
READER = settings.get_profile("tarnwick-reader")

BLANKS = " \t"
NAMES = ["src", "dst", "time", "w"]


# ------------------------------------------------------------ the reference


def is_number(field):
    """Any notation of a number: decimal, fraction, exponent, hexadecimal."""
    try:
        float(field)
        return True
    except ValueError:
        pass
    try:
        int(field, 16)
        return field.lstrip("+-")[:2].lower() == "0x"
    except ValueError:
        return False


def reference(text, columns):
    """("edges", rows) or ("error", line or None, {kinds}): the rules as
    written, one line at a time."""
    lines = re.split(r"\r\n|\r|\n", text)
    if lines and lines[-1] == "":
        lines.pop()
    comment = None
    first = None
    for number, line in enumerate(lines, 1):
        content = line.strip(BLANKS)
        if not content:
            continue
        if content[0] in "#%":
            comment = comment or content[0]
            continue
        first = number
        break
    if first is None:
        return ("error", None, {"no edges"})
    comment = comment or "#"
    comma = "," in lines[first - 1].split(comment)[0]

    def fields(line):
        line = line.split(comment)[0]
        if comma:
            return [field.strip(BLANKS) for field in line.split(",")]
        return line.split()

    head = fields(lines[first - 1])
    named = [not c.isdigit() for c in columns]
    positions = []
    for column, is_name in zip(columns, named, strict=True):
        if is_name:
            if column not in head:
                return ("error", None, {"no column"})
            positions.append(head.index(column))
        else:
            positions.append(int(column))
    if len(head) <= max(positions):
        return ("error", first, {"too few"})
    header = any(named) or any(head[p] != "" and not is_number(head[p]) for p in positions)

    rows = []
    for number in range(first + (1 if header else 0), len(lines) + 1):
        line = lines[number - 1]
        if not line.split(comment)[0].strip(BLANKS):
            continue
        values = fields(line)
        if len(values) <= max(positions):
            return ("error", number, {"too few"})
        kinds = set()
        row = []
        for p, bits in zip(positions, (32, 32, 64), strict=True):
            value = values[p]
            if not re.fullmatch(r"[+-]?[0-9]+", value):
                kinds.add("integer")
            elif not -(2 ** (bits - 1)) <= int(value) < 2 ** (bits - 1):
                kinds.add("range")
            else:
                row.append(int(value))
        if kinds:
            return ("error", number, kinds)
        rows.append(tuple(row))
    if not rows:
        return ("error", None, {"no edges"})
    return ("edges", rows)


def kind_of(message):
    for kind, text in [
        ("too few", "too few columns"),
        ("integer", "is not an integer"),
        ("range", "-bit integer range"),
        ("no column", "no column named"),
        ("no edges", "no edges"),
    ]:
        if text in message:
            return kind
    return message


# ------------------------------------------------------------ the files

SMALL = st.integers(0, 40).map(str)
GOOD = st.one_of(
    SMALL,
    SMALL,
    SMALL.map(lambda v: "-" + v),
    SMALL.map(lambda v: "+" + v),
    SMALL.map(lambda v: "00" + v),
    st.sampled_from([str(2**31 - 1), str(-(2**31)), "0" * 22 + "42", "-" + "0" * 20 + "7"]),
)
BAD = st.sampled_from([
    str(2**31), str(-(2**31) - 1), str(2**63), str(-(2**63) - 1), str(10**25),
    "0x10", "0X1f", "-0x3", "1.5", "2.0", "1e3", "-3.25", ".5", "+-1", "1-", "", " ",
    "src", "a", "x1", "#", "%", "7#x", "%5",
])
# Timestamps reach further than ids.
WIDE = st.sampled_from([str(2**63 - 1), str(-(2**63)), str(2**31), str(-(2**31) - 1)])
# Weights, words and comment characters: what unchosen columns hold.
OTHER = st.one_of(GOOD, BAD, st.sampled_from(["0.5", "1.25", "w", "0.5%", "#x"]))
SEPARATORS = st.sampled_from([" ", " ", "\t", "  ", " \t ", ",", ",", ", ", " ,", ",\t"])
ENDINGS = st.sampled_from(["\n", "\n", "\r\n"])


def chance(draw, one_in):
    return draw(st.integers(1, one_in)) == 1


@st.composite
def content_line(draw, width, positions, separator):
    count = width
    if chance(draw, 20):
        count = draw(st.sampled_from([width - 1, width + 1]))
    fields = []
    for i in range(count):
        if i not in positions:
            fields.append(draw(OTHER))
        elif chance(draw, 40):
            fields.append(draw(BAD))
        elif i == positions[2] and chance(draw, 8):
            fields.append(draw(WIDE))
        else:
            fields.append(draw(GOOD))
    line = ""
    for i, field in enumerate(fields):
        if i:
            # Mostly the file's separator, sometimes another.
            line += draw(SEPARATORS) if chance(draw, 40) else separator
        line += field
    if chance(draw, 8):
        line = draw(st.sampled_from([" ", "\t", "  "])) + line
    if chance(draw, 8):
        line += draw(st.sampled_from([" ", "\t", ","]))
    if chance(draw, 10):
        line += draw(st.sampled_from([" # note", "# 1 2 3", " % x", "%"]))
    return line


@st.composite
def edge_file(draw):
    width = draw(st.integers(2, 5)) if chance(draw, 10) else draw(st.integers(3, 5))
    separator = draw(SEPARATORS)
    lines = []
    for _ in range(draw(st.integers(0, 2))):  # leading comments and blanks
        lines.append(draw(st.sampled_from(["# SNAP", "% KONECT", "  # x", "", "  ", "% 3 4 5"])))
    header = None
    if draw(st.booleans()):
        header = [
            draw(st.sampled_from(["1", "", "0x1", "2.5"])) if chance(draw, 6) else draw(st.sampled_from(NAMES))
            for _ in range(width)
        ]
        lines.append(separator.join(header))
    if header and chance(draw, 3):
        names = header + ["missing"] if chance(draw, 6) else header
        columns = [draw(st.sampled_from(names)) if chance(draw, 2) else str(draw(st.integers(0, width))) for _ in "stt"]
    else:
        columns = [str(c) for c in draw(st.permutations(range(width)))[:3]]
        if len(columns) < 3:
            columns.append(str(width))  # a column no line has
    positions = [header.index(c) if header and c in header else int(c) if c.isdigit() else -1 for c in columns]
    for _ in range(draw(st.integers(0, 8))):
        kind = draw(st.integers(0, 11))
        if kind == 0:
            lines.append(draw(st.sampled_from(["", "  ", "\t"])))
        elif kind == 1:
            lines.append(draw(st.sampled_from(["# 7 8 9", "% 7 8 9", " #", "%% c", "# 1,2,3"])))
        else:
            lines.append(draw(content_line(width, positions, separator)))
    ending = draw(ENDINGS)
    text = "".join(line + (draw(ENDINGS) if chance(draw, 6) else ending) for line in lines)
    if text and chance(draw, 5):
        text = text.rstrip("\r\n")  # no final line end
    return text, columns, chance(draw, 5)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("reader")


@READER
@given(edge_file())
def test_read_edges_agrees_with_the_reference(folder, case):
    text, columns, compressed = case
    path = folder / ("edges.txt.gz" if compressed else "edges.txt")
    data = text.encode()
    path.write_bytes(gzip.compress(data) if compressed else data)
    expected = reference(text, columns)
    try:
        edges = read_edges(path, columns)
    except EdgeFileError as error:
        message = str(error)
        match = re.match(re.escape(str(path)) + r":(\d+): ", message)
        line = int(match.group(1)) if match else None
        assert expected[0] == "error", (message, expected)
        assert line == expected[1], (message, expected)
        assert kind_of(message) in expected[2], (message, expected)
    else:
        rows = list(zip(edges.sources.tolist(), edges.targets.tolist(), edges.timestamps.tolist(), strict=True))
        assert expected == ("edges", rows)


@pytest.mark.parametrize(
    "text, columns, expected",
    [
        # The reference's own rules on the cases, so that the
        # comparison above checks the rules and not only agreement.
        ("% asym weighted\n1 2 0.5 100\n3 4 1.5 200\n", "013", ("edges", [(1, 2, 100), (3, 4, 200)])),
        ("1,2,3,\n4,5,6,\n", "012", ("edges", [(1, 2, 3), (4, 5, 6)])),
        ("0x1 0x2 0x3\n0x4 0x5 0x6\n", "012", ("error", 1, {"integer"})),
        ("a 1 2 3\n# 7 8 9\n4 5 6 7\n", "123", ("edges", [(1, 2, 3), (5, 6, 7)])),
        ("1 2\n", "012", ("error", 1, {"too few"})),
        ("1,,3\n", "012", ("error", 1, {"integer"})),
        ("src dst t\n+1 007 -3\r\n", "012", ("edges", [(1, 7, -3)])),
    ],
)
def test_the_reference_follows_the_rules(text, columns, expected):
    assert reference(text, list(columns)) == expected
