#!/usr/bin/env python3
"""The race analysis of a saved capture against the save of the same capture.

usage: python3 bench/analysis_compare.py BUILD_DIR CAPTURE WORK_DIR [PAIRS]

Saves CAPTURE once into WORK_DIR/package (save_collector_capture), then runs
PAIRS pairs of (save the capture again, analyse the package with
analyse_recording), alternating which of the two goes first, each timed as a
whole program with its peak memory (/usr/bin/time). Every output is removed
after its run. Prints one line per run and a JSON line with the medians and
the ratio analysis / save. WORK_DIR must not exist.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys


def timed(args, cwd):
    out = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + args, cwd=cwd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        sys.exit(f"{args[0]} failed:\n{out.stderr}")
    seconds, kib = out.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib) / 1024.0


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    build, capture, work = (os.path.abspath(a) for a in sys.argv[1:4])
    pairs = int(sys.argv[4]) if len(sys.argv) == 5 else 3
    save_tool = os.path.join(build, "tools", "save_collector_capture")
    analyse_tool = os.path.join(build, "tools", "analyse_recording")
    os.makedirs(work)
    timed([save_tool, capture, "--output-dir", "package", "--name", "Bench"], work)
    runs = {"save": [], "analysis": []}

    def save(i):
        t = timed([save_tool, capture, "--output-dir", f"save-{i}", "--name", "Bench"], work)
        shutil.rmtree(os.path.join(work, f"save-{i}"))
        return t

    def analyse(i):
        t = timed([analyse_tool, "package", "--out", f"analysis-{i}"], work)
        shutil.rmtree(os.path.join(work, f"analysis-{i}"))
        return t

    for i in range(pairs):
        order = [("save", save), ("analysis", analyse)]
        if i % 2:
            order.reverse()
        for name, run in order:
            seconds, mib = run(i)
            runs[name].append((seconds, mib))
            print(f"{name:8s} {seconds:8.2f} s {mib:8.1f} MiB", flush=True)
    median = {k: (statistics.median(s for s, _ in v), max(m for _, m in v)) for k, v in runs.items()}
    print(json.dumps({
        "capture_bytes": os.path.getsize(capture),
        "pairs": pairs,
        "save_median_s": median["save"][0],
        "analysis_median_s": median["analysis"][0],
        "analysis_over_save": round(median["analysis"][0] / median["save"][0], 3),
        "save_peak_mib": round(median["save"][1], 1),
        "analysis_peak_mib": round(median["analysis"][1], 1),
        "load_average": os.getloadavg(),
    }))


if __name__ == "__main__":
    main()
