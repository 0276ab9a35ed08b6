#!/usr/bin/env python3
"""Runs the demo's headless road (scripts/demo.sh with VANTOR_DEMO_HEADLESS=1)
on a finished build and checks, after the script has returned, that every
address it printed for the analysis page opens and shows the analysis of the
package it made."""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.request


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repo", required=True, help="the source tree (scripts/demo.sh)")
    parser.add_argument("--build", required=True, help="the finished default build")
    parser.add_argument("--work", required=True, help="a folder for the demo's files (emptied first)")
    args = parser.parse_args()

    env = dict(os.environ, VANTOR_DEMO_HEADLESS="1", VANTOR_DEMO_BUILD_DIR=args.build,
               VANTOR_DEMO_DIR=args.work, VANTOR_DEMO_SECONDS="2")
    env.pop("VANTOR_PLATFORM_ORIGIN", None)
    demo = subprocess.run(["bash", os.path.join(args.repo, "scripts", "demo.sh")], env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=600)
    out = demo.stdout.decode("utf-8", "replace")
    print(out)
    failures = []
    if demo.returncode != 0:
        failures.append(f"the demo ended with status {demo.returncode}")

    # Every address of the analysis page the demo printed must open now that
    # the script has returned.
    lines = out.splitlines()
    page_lines = [l for l in lines if l.startswith("analysis page:")]
    if len(page_lines) != 1:
        failures.append(f"expected one analysis page line, got {page_lines}")
    addresses = re.findall(r"(?:file|https?)://\S+", out)
    page_addresses = [a for a in addresses if "/races/" in a]
    if not page_addresses:
        failures.append("no address of the analysis page was printed")

    package = None
    for line in lines:
        if line.startswith("package:"):
            package = line.split(":", 1)[1].strip()
    digest = None
    if package:
        manifest = json.load(open(os.path.join(package, "manifest.json"), encoding="utf-8"))
        with open(manifest["compression"]["compressed"], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    else:
        failures.append("no package folder was printed")

    for address in page_addresses:
        try:
            with urllib.request.urlopen(address, timeout=10) as response:
                page = response.read().decode("utf-8")
        except OSError as e:
            failures.append(f"{address} does not open after the demo: {e}")
            continue
        if 'id="field-size"' not in page:
            failures.append(f"{address} is not the analysis page")
        if digest and digest not in page:
            failures.append(f"{address} does not show the digest {digest} of the package sent")

    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
