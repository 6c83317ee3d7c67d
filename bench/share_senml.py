#!/usr/bin/env python3
"""The SenML writer of the share documents against Python's json on the same 512 values: the
document bench_share writes (--senml-document) is read back with json and written again by
json.dumps in the same compact form; both are timed in interleaved rounds, each round the time of
one document, and the ratio C++ / Python per round is printed (below 1: the controller's writer is
faster). Usage: bench/share_senml.py [rounds]   (builds bench_share in the release preset first)"""
import json
import os
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paired  # noqa: E402

BENCH = os.path.join(TOP, "build", "release", "bin", "bench_share")
PER_ROUND = 200  # documents per round and contender


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "bench_share"], cwd=TOP, check=True,
                   stdout=subprocess.DEVNULL)
    doc = json.loads(subprocess.run([BENCH, "--senml-document"], check=True, capture_output=True).stdout)
    assert len(doc["e"]) == 512 and doc["e"][0]["n"] == "Value0"
    server = subprocess.Popen([BENCH, "--senml-rounds"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cpp():
        server.stdin.write("%d\n" % PER_ROUND)
        server.stdin.flush()
        return float(server.stdout.readline())

    def python():
        t0 = time.perf_counter_ns()
        for _ in range(PER_ROUND):
            json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
        return (time.perf_counter_ns() - t0) / PER_ROUND

    try:
        figs = paired.rounds({"cpp": cpp, "python": python}, n)
    finally:
        server.stdin.close()
        server.wait(timeout=30)
    for name, values in figs.items():
        lo, med, hi = min(values), sorted(values)[len(values) // 2], max(values)
        print("%-6s ns per 512-value document: min %.0f / median %.0f / max %.0f" % (name, lo, med, hi))
    paired.report("share_senml_vs_python_json", "ns per document, C++ writer / Python json.dumps",
                  paired.ratios(figs["cpp"], figs["python"]))


if __name__ == "__main__":
    main()
