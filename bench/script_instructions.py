#!/usr/bin/python3
"""Machine instructions per statement, script against Lua 5.4, counted by callgrind.

Unlike a time, the count is the same on an idle and on a loaded machine. Runs bench_script --count
under callgrind for each program, collecting only inside its run loops (100 runs of the script
program, then 100 of the Lua one), and prints per program:

  INSTR script_vs_lua_<program> | instructions per statement | script <n> / Lua <n> | ratio <r>

and per compile of each program (create, parse and destroy from the file), the instructions
(callgrind) and the heap allocations (memcheck's totals of 11 compiles less those of 1, over 10):

  INSTR script_parse_<program> | per compile of <n> bytes | instructions <n> | allocations <n>

  bench/script_instructions.py [--bin build/release/bin]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
RUNS = 100  # bench_script --count runs each program this often


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(SRC, "build", "release", "bin"))
    args = ap.parse_args()
    bench = os.path.join(args.bin, "bench_script")
    for program in ("assign_if", "pi_step", "app_mix"):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "callgrind.out")
            run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                  "--toggle-collect=*bench_CountRuns*", bench, "--count", program],
                                 capture_output=True, text=True, check=True)
            statements = int(re.search(r"runs of (\d+) statements", run.stdout).group(1))
            report = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], capture_output=True,
                                    text=True, check=True).stdout
        counts = {}
        for line in report.splitlines():
            m = re.match(r"\s*([\d,]+) .*bench_CountRuns<\(anonymous namespace\)::(\w+)Runner>", line)
            if m:
                counts[m.group(2)] = int(m.group(1).replace(",", "")) / (RUNS * statements)
        if set(counts) != {"Script", "Lua"}:
            sys.exit("%s: no counts in the callgrind report" % program)
        print("INSTR script_vs_lua_%s | instructions per statement | script %.1f / Lua %.1f | ratio %.3f"
              % (program, counts["Script"], counts["Lua"], counts["Script"] / counts["Lua"]), flush=True)

    for program in ("assign_if", "pi_step", "app_mix"):
        print(parse_counts(bench, program), flush=True)


PARSES = 10


def parse_counts(bench, program):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                              "--toggle-collect=*bench_CountParses*", bench, "--parse", program, str(PARSES)],
                             capture_output=True, text=True, check=True)
        size = int(re.search(r"compiles of (\d+) bytes", run.stdout).group(1))
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], capture_output=True, text=True,
                                check=True).stdout
    m = re.search(r"^\s*([\d,]+) .*bench_CountParses", report, re.M)
    if not m:
        sys.exit("%s: no parse count in the callgrind report" % program)
    instructions = int(m.group(1).replace(",", "")) / PARSES
    allocs = []
    for count in (1, PARSES + 1):
        run = subprocess.run(["valgrind", bench, "--parse", program, str(count)], capture_output=True, text=True,
                             check=True)
        allocs.append(int(re.search(r"total heap usage: ([\d,]+) allocs", run.stderr).group(1).replace(",", "")))
    return ("INSTR script_parse_%s | per compile of %d bytes | instructions %.0f | allocations %.1f"
            % (program, size, instructions, (allocs[1] - allocs[0]) / PARSES))


if __name__ == "__main__":
    main()
