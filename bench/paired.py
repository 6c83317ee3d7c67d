"""Paired, interleaved comparisons for the benchmarks driven from Python.

The same method and printout as bench/PairedRatio.h: every round measures each contender back to
back, rotating which goes first, and keeps the ratio per round, so that the machine's load changes
both halves of a pair alike; the printout gives the smallest, median and largest of N ratios:

    PAIRED <name> | <method> | N=<rounds> | min <r> / median <r> / max <r>

A contender is a callable that returns its figure for one round (a time, or a rate such as
requests per second); the method text says which, and which way the ratio points."""

import statistics
import sys


def summary(ratios):
    """(N, min, median, max) of a list of ratios."""
    return len(ratios), min(ratios), statistics.median(ratios), max(ratios)


def line(name, method, ratios):
    n, lo, med, hi = summary(ratios)
    return "PAIRED %s | %s | N=%d | min %.3f / median %.3f / max %.3f" % (name, method, n, lo, med, hi)


def report(name, method, ratios, out=None):
    print(line(name, method, ratios), file=out or sys.stdout, flush=True)


def rounds(contenders, n=30, warm=1):
    """Runs every contender (a dict name -> callable giving one figure) once per round, the order
    rotated from round to round, after warm rounds that are thrown away; returns name -> list of
    n figures in round order."""
    names = list(contenders)
    figures = {k: [] for k in names}
    for r in range(-warm, n):
        shift = r % len(names)
        for k in names[shift:] + names[:shift]:
            value = contenders[k]()
            if r >= 0:
                figures[k].append(value)
    return figures


def ratios(a, b):
    """Per-round ratios a[i] / b[i] of two figure lists from the same rounds."""
    return [x / y for x, y in zip(a, b)]


def compare(name, method, a, b, n=30, warm=1):
    """Two contenders in interleaved pairs; prints and returns the ratios figure(a) / figure(b)."""
    figs = rounds({"a": a, "b": b}, n, warm)
    r = ratios(figs["a"], figs["b"])
    report(name, method, r)
    return r
