"""phases.py -- where the instructions the shim adds to a request go, phase by phase.

Every instruction callgrind counted in the shim's library is charged to a phase by the source
it was compiled from: the source file the debugging information names for it (the file of
code inlined from elsewhere is that code's own), the function of that file whose lines hold
it (read from the file itself), and, for code both heads share, the out-of-line function it
runs in (a capture of the request side or of the response side). Code inlined from the
compiler's and the C++ library's headers (SIMD intrinsics, atomics, memcpy) is charged to the
phase of the project code beside it: the closest instruction of a project file before it in
the same function, by address. What the C library adds (its multi-threaded paths, switched on
by the monitor thread) and what the server's own code adds are the differences of those
objects to the baseline, the TLS library's apart. The rules below name this code base's files and functions; code they
do not name shows as "other shim code", its largest places listed, so that another build's
table never hides what it could not place.

Usage: phases.py LABEL=DIR [LABEL=DIR ...] [--unplaced K]
DIR is what instructions.py --keep DIR left (its run directories KIND-METER-N-REPEAT); the
table shows each DIR's servers side by side, every figure per keep-alive request.
"""

import argparse
import bisect
import collections
import functools
import glob
import os
import re
import statistics
import sys

PLUMBING = "hook entry and plumbing"
REQUEST = "request head scan"
RESPONSE = "response head scan"
CATEGORY = "category match"
HOST = "Host match"
COUNTING = "counting into records"
EXTENSION = "extension"
PLAIN = "plain-counting hand-shake"
FLUSH = "flushing the process's counts"
HTTP2 = "HTTP/2 framing"
HPACK = "HPACK decoding, out of line"
OTHER = "other shim code"
LIBC = "C library (threaded paths)"
TLS = "TLS library (libssl, libcrypto)"
SERVER = "server's own code"
SHIM_PHASES = (PLUMBING, REQUEST, RESPONSE, CATEGORY, HOST, COUNTING, EXTENSION, PLAIN, FLUSH,
               HTTP2, HPACK, OTHER)
PHASES = SHIM_PHASES + (LIBC, TLS, SERVER)
TLS_OBJECT = re.compile(r"lib(ssl|crypto)\.so")

# Out-of-line functions of one side of a connection: shared head-scan code inlined into them
# is that side's.
REQUEST_SIDE = re.compile(r"(?i)request|read|recv")
RESPONSE_SIDE = re.compile(r"(?i)response|write|send|file")
HEAD_SCAN = re.compile(r"http_framing|http_stream|short_copy|hpack|request_stream|"
                       r"response_stream|request_parse|response_parse|head_scan")

# (phase, source file, function of that file or None, out-of-line function or None): the
# first rule whose patterns all match a place (re.search) takes it. A phase given as a
# function is asked with the out-of-line function's name.
RULES = [
    (EXTENSION, r"extension", None, None),
    (PLAIN, r"plain_counting", None, None),
    (FLUSH, r"flush", None, None),
    (REQUEST, r"short_copy", None, r"copyShort"),  # the URL's and the Host's copies
    (HOST, r"match_index|site_match|host_name|host_match",
     r"(?i)host|site|textHash|sameText|keyHash|findSlot|addKey|addName", None),
    (CATEGORY, r"match_index|site_match|piece_search|category", None, None),
    (REQUEST, r"request_stream|request_parse", None, None),
    (RESPONSE, r"response_stream|response_parse", None, None),
    (HPACK, r"hpack", None, r"hpack|Hpack|endField|endName|blockSlot|blockTakes|LengthDone|"
                            r"representationInteger|requestFields"),
    (lambda function: REQUEST if REQUEST_SIDE.search(function) else
     RESPONSE if RESPONSE_SIDE.search(function) else None, HEAD_SCAN.pattern, None, None),
    (HTTP2, r"http2", None, None),
    (COUNTING, r"request_counting|slot_counting|/counting\.h$|result_ops|record", None, None),
    (PLUMBING, r"/shim/|errno_keeper|reentry|descriptor|slot_index|slot_table|"
               r"connection_flow|connection_state|adapter_log|config_copy", None, None),
]
# Code of the toolchain's headers, charged to the project code beside it.
SYSTEM_HEADER = re.compile(r"^/usr/")


@functools.lru_cache(maxsize=None)
def definitions(path):
    """(first lines, names) of the functions defined in a source file: a line that names a
    function and an argument list, then opens a body before any ';'."""
    try:
        with open(path, errors="replace") as f:
            lines = f.read().split("\n")
    except OSError:
        return [], []
    # At the top level or a class's members (two spaces): deeper, a name and a '(' are a call.
    start = re.compile(r"^(?:  )?(?:[A-Za-z_~][\w:<>,*&~\s]*\s)?[*&]*(~?[A-Za-z_][\w:]*)\s*\(")
    keywords = {"if", "for", "while", "switch", "return", "sizeof", "static_assert", "case",
                "else", "do", "alignof", "decltype", "defined", "catch", "constexpr"}
    firsts, names = [], []
    for i, text in enumerate(lines):
        m = start.match(text)
        if not m or text.lstrip().startswith(("#", "//", "return", "case")) or \
                m.group(1).split("::")[-1] in keywords:
            continue
        tail = " ".join(lines[i:i + 6])
        body, stop = tail.find("{"), tail.find(";")
        if body >= 0 and (stop < 0 or body < stop):
            firsts.append(i + 1)
            names.append(m.group(1))
    return firsts, names


def source_function(path, line):
    firsts, names = definitions(path)
    at = bisect.bisect_right(firsts, line) - 1
    return names[at] if at >= 0 else ""


def phase_of(function, path, line):
    """The phase of one place, or None for code of the toolchain's headers."""
    if SYSTEM_HEADER.match(path):
        return None
    for phase, file_pattern, own_pattern, function_pattern in RULES:
        if not re.search(file_pattern, path):
            continue
        if own_pattern and not re.search(own_pattern, source_function(path, line)):
            continue
        if function_pattern and not re.search(function_pattern, function):
            continue
        phase = phase(function) if callable(phase) else phase
        if phase:
            return phase
    return OTHER


def attribute(places):
    """{(function, source file, address, line): Ir} of the shim -> ({phase: Ir},
    {(function, source file): Ir} of "other shim code")."""
    by_function = collections.defaultdict(list)
    for (function, path, address, line), value in places.items():
        by_function[function].append((address, path, line, value))
    phases = collections.Counter()
    unplaced = collections.Counter()
    for function, entries in by_function.items():
        entries.sort()
        named = [phase_of(function, path, line) for _, path, line, _ in entries]
        # A toolchain header's code takes the phase before it, else the one after it.
        last = next((p for p in named if p), OTHER)
        for (_, path, _, value), phase in zip(entries, named):
            last = phase or last
            phases[last] += value
            if last == OTHER:
                unplaced[(function, path)] += value
    return phases, unplaced


def per_request(runs, shim_object, libc_object):
    """runs: {meter: [(short Profile, long Profile), ...]} -> ({phase: Ir added a request}
    (medians over the runs of the shim's, means of the differences to the baseline for the
    C library and the server's own code), {(function, file): Ir} unplaced)."""
    shim = collections.defaultdict(list)
    unplaced = collections.Counter()
    totals = {"vostrel": [], "baseline": []}
    libc = {"vostrel": [], "baseline": []}
    tls = {"vostrel": [], "baseline": []}
    for meter in ("vostrel", "baseline"):
        for short, long in runs[meter]:
            span = long.requests - short.requests
            totals[meter].append((long.total - short.total) / span)
            libc[meter].append(sum(
                (long.functions.get(k, 0) - short.functions.get(k, 0)) / span
                for k in set(short.functions) | set(long.functions) if libc_object.match(k[1])))
            tls[meter].append(sum(
                (long.functions.get(k, 0) - short.functions.get(k, 0)) / span
                for k in set(short.functions) | set(long.functions) if TLS_OBJECT.match(k[1])))
            if meter == "vostrel":
                got_long, gone_long = attribute(long.places)
                got_short, gone_short = attribute(short.places)
                for phase in SHIM_PHASES:
                    shim[phase].append((got_long[phase] - got_short[phase]) / span)
                for key in set(gone_long) | set(gone_short):
                    unplaced[key] += (gone_long[key] - gone_short[key]) / span / len(
                        runs[meter])
    result = {phase: statistics.median(values) for phase, values in shim.items()}
    result[LIBC] = statistics.mean(libc["vostrel"]) - statistics.mean(libc["baseline"])
    added = statistics.median(totals["vostrel"]) - statistics.median(totals["baseline"])
    result[TLS] = statistics.mean(tls["vostrel"]) - statistics.mean(tls["baseline"])
    result[SERVER] = added - sum(result[p] for p in SHIM_PHASES) - result[LIBC] - result[TLS]
    result["added"] = added
    result["baseline"] = statistics.median(totals["baseline"])
    result["vostrel"] = statistics.median(totals["vostrel"])
    return result, unplaced


def show(columns, unplaced_rows=0):
    """columns: [(heading, {phase: Ir}, unplaced)], printed side by side."""
    width = max(12, max(len(heading) for heading, _, _ in columns))
    print("\n%-34s" % "Ir added a request, by phase" + "".join(
        " %*s" % (width, heading) for heading, _, _ in columns))
    for label, key in (("baseline Ir a request", "baseline"), ("with the shim", "vostrel")):
        print("%-34s" % label + "".join(" %*.0f" % (width, c.get(key, 0)) for _, c, _ in columns))
    for phase in PHASES + ("added",):
        if phase in (FLUSH, HTTP2, HPACK, OTHER, TLS) and not any(abs(c.get(phase, 0)) >= 0.5
                                                      for _, c, _ in columns):
            continue
        if phase == "added":
            print("%-34s" % "" + "".join(" %*s" % (width, "-" * 8) for _ in columns))
        print("%-34s" % ("total added" if phase == "added" else phase) + "".join(
            " %*.0f" % (width, c.get(phase, 0)) for _, c, _ in columns))
    for heading, _, unplaced in columns:
        top = sorted(((k, v) for k, v in unplaced.items() if abs(v) >= 0.5),
                     key=lambda item: -abs(item[1]))[:unplaced_rows]
        if top:
            print("%s, other shim code: %s" % (heading, "; ".join(
                "%s in %s %+.0f" % (function[:50], os.path.basename(path), value)
                for (function, path), value in top)))


def read_keep(top):
    """The runs a --keep directory holds: {kind: {meter: [(short, long), ...]}}."""
    import instructions  # noqa: PLC0415 -- it imports the e2e harness, needed here only

    runs = collections.defaultdict(dict)
    found = collections.defaultdict(dict)
    pattern = re.compile(r"^(?P<kind>[\w-]+?)-(?P<meter>baseline|vostrel)-(?P<n>\d+)-"
                         r"(?P<repeat>\d+)$")
    for path in sorted(glob.glob(os.path.join(top, "*"))):
        m = pattern.match(os.path.basename(path))
        if not m:
            continue
        total, (functions, places), misses = instructions.read_profile(path, m.group("kind"),
                                                                       m.group("meter"))
        profile = instructions.Profile(int(m.group("n")), total, functions, misses, places)
        found[(m.group("kind"), m.group("meter"))][(int(m.group("repeat")),
                                                    profile.requests)] = profile
    for (kind, meter), profiles in found.items():
        pairs = collections.defaultdict(list)
        for (repeat, _), profile in sorted(profiles.items()):
            pairs[repeat].append(profile)
        runs[kind][meter] = [tuple(p) for p in pairs.values() if len(p) == 2]
    return runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", metavar="LABEL=DIR")
    parser.add_argument("--unplaced", type=int, default=5, metavar="K",
                        help="the K largest places of other shim code, per column")
    args = parser.parse_args()
    import instructions  # noqa: PLC0415

    columns = []
    for number, build in enumerate(args.builds):
        label, sep, top = build.partition("=")
        if not sep:
            parser.error("%r is no LABEL=DIR" % build)
        for kind, runs in read_keep(top).items():
            result, unplaced = per_request(runs, instructions.SHIM_OBJECT,
                                           instructions.LIBC_OBJECT)
            order = list(instructions.TOGGLE).index(kind) if kind in instructions.TOGGLE else 99
            columns.append(((order, kind, number), ("%s %s" % (kind, label), result, unplaced)))
    # The builds of one server side by side.
    show([column for _, column in sorted(columns, key=lambda item: item[0])], args.unplaced)
    return 0


if __name__ == "__main__":
    sys.exit(main())
