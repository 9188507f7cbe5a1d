#!/usr/bin/env python3
"""Writes the measured figures into the documents from bench/results.

Each figure lives in a block that this script writes, in one document only
(the README's Performance and Reliability sections, docs/reliability.md);
the other documents link to it. A block reads

    <!-- figures: NAME -->
    ...
    <!-- end of figures -->

and everything between the two lines is replaced by what the results give.

    scripts/figures.py           rewrite every block from bench/results
    scripts/figures.py --check   fail, naming the block, where a document's
                                 figures differ from bench/results
"""
import csv
import pathlib
import re
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
DOCUMENTS = ["README.md", "docs/reliability.md", "docs/development.md", "bench/README.md"]
BLOCK = re.compile(r"(<!-- figures: ([a-z-]+) -->\n)(.*?)(<!-- end of figures -->)", re.S)
# The documents are installed without bench/: their links name the project.
SOURCE = "https://github.com/vantrel/vantrel/blob/main/"
SHAPES = {"keep": "kept-alive GET /health", "close": "new connection per request",
          "pipelined": "16 pipelined requests per write"}


def rows(name):
    with open(RESULTS / name, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def run_date(name):
    """The date line of a bench/run table: "# Load benchmark, DATE"."""
    first = (RESULTS / name).read_text().splitlines()[0]
    match = re.search(r"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)", first)
    return match.group(1) if match else None


def rate(value):
    if value >= 1e6:
        return f"{value / 1e6:.2f}M"
    if value >= 1e3:
        return f"{value / 1e3:.1f}k"
    return f"{value:.0f}"


def median_of(table, field, **match):
    values = [float(r[field]) for r in table if all(r[k] == v for k, v in match.items()) and r[field] != "-"]
    return statistics.median(values) if values else None


def user_over_rounds(table, **match):
    """User µs per request over all rounds together, each request weighed alike."""
    picked = [r for r in table if all(r[k] == v for k, v in match.items())]
    requests = sum(float(r["rps"]) for r in picked)
    return sum(float(r["user_us_per_request"]) * float(r["rps"]) for r in picked) / requests


def load():
    raw = rows("raw.tsv")
    lines = [f"Run of {run_date('latest.md')} ([every figure]({SOURCE}bench/results/latest.md)):", "",
             "| cores | load | vantrel req/s | x nginx | x floor |", "|--:|---|--:|--:|--:|"]
    for cores in sorted({r["cores"] for r in raw}, key=int):
        for shape, label in SHAPES.items():
            v = median_of(raw, "rps", cores=cores, shape=shape, server="vantrel")
            n = median_of(raw, "rps", cores=cores, shape=shape, server="nginx")
            f = median_of(raw, "rps", cores=cores, shape=shape, server="floor")
            lines.append(f"| {cores} | {label} | {rate(v)} | {v / n:.2f} | {v / f:.2f} |")
    return lines


def cpu_table(name, servers, base, headers):
    raw = rows(name)
    lines = ["| load | " + " | ".join(headers) + " |", "|---|" + "--:|" * len(headers)]
    for shape, label in SHAPES.items():
        if not any(r["shape"] == shape for r in raw):
            continue
        cells = []
        for server in servers:
            cells += [rate(median_of(raw, "rps", shape=shape, server=server)),
                      f"{median_of(raw, 'user_us_per_request', shape=shape, server=server):.3f}",
                      f"{median_of(raw, 'system_us_per_request', shape=shape, server=server):.2f}"]
        ratio = user_over_rounds(raw, shape=shape, server=servers[0]) / user_over_rounds(raw, shape=shape, server=base)
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {ratio:.2f} |")
    return lines


def cpu():
    return ["One server core, 20 s per run, 3 interleaved rounds; CPU figures are medians of",
            "the rounds, the ratio is taken over all rounds together",
            f"([the run]({SOURCE}bench/results/one-core-cpu.md)):", ""] + cpu_table(
        "one-core-raw.tsv", ["vantrel", "floor"], "floor",
        ["vantrel req/s", "user µs", "system µs", "floor req/s", "floor user µs", "floor system µs", "user x floor"])


def hardening():
    return [f"Run of {run_date('hardening/latest.md')}: the release build beside the same build",
            "without the protections, one server core, 20 s per run, 3 interleaved rounds",
            f"([the run]({SOURCE}bench/results/hardening/latest.md)):", ""] + cpu_table(
        "hardening/raw.tsv", ["vantrel", "vantrel-unhardened"], "vantrel-unhardened",
        ["hardened req/s", "user µs", "system µs", "unhardened req/s", "user µs", "system µs",
         "user, hardened x unhardened"])


def idle_bytes(table, server, cores="1"):
    for r in table:
        if r["server"] == server and r["cores"] == cores:
            return (int(r["rss_after_kb"]) - int(r["rss_before_kb"])) * 1024 // int(r["connections"])
    return None


def start_ms(table, server, cores):
    return median_of(table, "start_us", server=server, cores=cores) / 1000


def idle():
    memory, start = rows("memory.tsv"), rows("startup.tsv")
    return [f"Run of {run_date('latest.md')}, one server core: an idle kept-alive connection costs "
            f"{idle_bytes(memory, 'vantrel')} bytes of",
            f"user-space memory (nginx: {idle_bytes(memory, 'nginx')}), and start to the first 200 reply "
            f"takes {start_ms(start, 'vantrel', '1'):.2f} ms",
            f"(median; the floor: {start_ms(start, 'floor', '1'):.2f} ms)."]


def static():
    memory, start = rows("static/memory.tsv"), rows("static/startup.tsv")
    lines = [f"Run of {run_date('static/latest.md')}, 3 interleaved rounds of 3 starts "
             f"([every figure]({SOURCE}bench/results/static/latest.md)):", "",
             "| | start to first 200, median, 1 core | 2 cores | resident at start, idle |",
             "|---|--:|--:|--:|"]
    for server, label in [("vantrel-static", "static vantrel"), ("vantrel", "release (dynamic) vantrel"),
                          ("floor", "canned-reply floor (dynamic)")]:
        before = next(int(r["rss_before_kb"]) for r in memory if r["server"] == server and r["cores"] == "1")
        lines.append(f"| {label} | {start_ms(start, server, '1'):.2f} ms | {start_ms(start, server, '2'):.2f} ms "
                     f"| {before:,} kB |")
    return lines


HOSTILE = {
    "fields": "holding 499 unfinished field lines of 2,000 bytes",
    "target": "holding one unfinished target of 1,040,000 bytes",
    "field-line": "holding one unfinished field line of 1,040,000 bytes",
    "unread-redirect": "sending a 1 MB unclean target (a redirect) and never reading the 2 MB reply",
    "one-byte": "sending one byte of a head",
    "half-sent-body": "sending half of a 262,143-byte body",
}


def mib(kib):
    return f"{int(kib) / 1024:.1f} MiB"


def hostile():
    lines = [f"One server core, a fresh server per scenario ([the run]({SOURCE}bench/results/one-core-cpu.md),",
             "raw figures in bench/results/hostile.tsv):", "",
             "| peers, each | held per peer | resident at start | with the peers | after they close "
             "| after 200 more requests |", "|---|--:|--:|--:|--:|--:|"]
    for r in rows("hostile.tsv"):
        kind = r["scenario"].rsplit("-", 1)[0]
        lines.append(f"| {int(r['peers']):,} {HOSTILE[kind]} | {int(r['held_bytes_per_peer']):,} B "
                     f"| {mib(r['rss_start_kib'])} | {mib(r['rss_held_kib'])} | {mib(r['rss_closed_kib'])} "
                     f"| {mib(r['rss_after_200_kib'])} |")
    return lines


def waits(r):
    if r is None:
        return "-", "-"
    ms = lambda us: "-" if int(us) < 0 else f"{int(us) / 1000:.2f}"
    answered = int(r["probes"]) - int(r["unanswered"])
    return (f"{ms(r['p50_us'])} / {ms(r['p99_us'])} / {ms(r['max_us'])} ms ({answered} of {r['probes']})",
            rate(float(r["busy_replies_per_s"])) if int(r["busy_peers"]) > 0 else "-")


def fairness():
    table = rows("fairness.tsv")
    pick = lambda server, cores, peers: next(
        (r for r in table if (r["server"], r["cores"], r["busy_peers"]) == (server, cores, peers)), None)
    lines = ["A fresh server for each line, pinned to its cores; the probes' wait at the median, the 99th",
             "percentile and the worst, with how many were answered (a probe waits for the one before, so a",
             "slow server gets fewer), and the replies a second that the",
             "busy peers got between them (raw figures in bench/results/fairness.tsv):", "",
             "| cores | busy peers | vantrel: probe wait | busy peers' replies/s | nginx: probe wait "
             "| busy peers' replies/s |", "|--:|--:|--:|--:|--:|--:|"]
    for r in table:
        if r["server"] != "vantrel":
            continue
        v = waits(r)
        n = waits(pick("nginx", r["cores"], r["busy_peers"]))
        lines.append(f"| {r['cores']} | {r['busy_peers']} | {v[0]} | {v[1]} | {n[0]} | {n[1]} |")
    return lines


def stress():
    text = (RESULTS / "stress.txt").read_text().splitlines()
    return ["```"] + text + ["```"]


WRITERS = {"load": load, "cpu": cpu, "hardening": hardening, "idle": idle, "static": static,
           "hostile": hostile, "fairness": fairness, "stress": stress}


def main():
    check = sys.argv[1:] == ["--check"]
    stale = []
    for name in DOCUMENTS:
        path = ROOT / name
        if not path.exists():
            continue
        text = path.read_text()

        def fill(match):
            block = match.group(2)
            if block not in WRITERS:
                sys.exit(f"figures: {name}: no such block '{block}'")
            fresh = "\n".join(WRITERS[block]()) + "\n"
            if fresh != match.group(3):
                stale.append(f"{name}: figures '{block}'")
            return match.group(1) + fresh + match.group(4)

        updated = BLOCK.sub(fill, text)
        if not check and updated != text:
            path.write_text(updated)
    if check and stale:
        print("figures: these differ from bench/results (run scripts/figures.py):", *stale, sep="\n  ")
        return 1
    print("figures: " + ("every block matches bench/results" if check else "written") +
          (f" ({len(stale)} changed)" if not check else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
