"""show_columns.py -- reads columns of `vostrel show`'s terminal table back, for the tests.

The table's heads are right-aligned over their cells, so a cell is the text between the end
of the previous head and the end of its own (values such as "12.3 ms" hold a space); rows are
named by their first 30 characters, indented two spaces per level.
"""

import re

NAME_WIDTH = 30


def _heads(line):
    """(head, end) for each head of a table's head line; "MEAN RT" is one head."""
    heads = []
    for match in re.finditer(r"\S+", line):
        if match.start() < NAME_WIDTH:
            return None  # not a head line: a row's name starts at column 0
        if heads and match.group() == "RT" and heads[-1][0] == "MEAN":
            heads[-1] = ("MEAN RT", match.end())
        else:
            heads.append((match.group(), match.end()))
    return heads


def columns(text, wanted):
    """{row name: {head: cell}} of the first table in `text` whose head line has every head in
    `wanted`; row names are stripped of their indentation."""
    rows, heads = {}, None
    for line in text.splitlines():
        if heads is None:
            found = _heads(line) if line.strip() else None
            if found and all(w in [h for h, _ in found] for w in wanted):
                heads = found
            continue
        if not line.strip() or line.startswith("server "):
            break
        cells, start = {}, NAME_WIDTH
        for head, end in heads:
            if head in wanted:
                cells[head] = line[start:end].strip()
            start = end
        rows[line[:NAME_WIDTH].strip()] = cells
    return rows


def seconds(cell):
    """A cell of seconds as the table writes them ("312.0 ms", "1.25 s", "80 µs"); None for
    "-" or text that is none of these."""
    match = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)\s*(µs|us|ms|s)?", cell.strip())
    if not match:
        return None
    scale = {"µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0, None: 1.0}[match.group(2)]
    return float(match.group(1)) * scale
