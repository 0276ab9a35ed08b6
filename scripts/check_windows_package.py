#!/usr/bin/env python3
"""Checks a package that the Windows program saved with the Linux tools.

The same capture is saved again by the Linux save_collector_capture; the two
manifests must have the same form (the same members with the same JSON types
at every depth) and the same values wherever a save of one capture is
deterministic; the two quality reports must be equal. Then the Windows
package itself is verified: its zstd copy decompresses to exactly the
capture (SHA-256 of both), its recording database passes SQLite's integrity
check, and the Linux analyse_recording reads it.

usage: check_windows_package.py --tools DIR --package DIR --capture FILE --work DIR
"""
import argparse
import hashlib
import json
import pathlib
import shutil
import sqlite3
import subprocess
import sys

# Values that differ between two saves of one capture by design: where the
# files are, how long the passes took, and the compressed bytes (the Windows
# zstd runs without worker threads).
VOLATILE = {"compressed", "compression_seconds", "decompression_and_sha256_seconds", "compressed_bytes",
            "ratio", "reduction_percent", "source", "path", "seconds", "file"}


def form(value, where="$"):
    """The member paths and JSON types of a document."""
    out = {where: type(value).__name__ if value is not None else "null"}
    if isinstance(value, dict):
        for key, item in value.items():
            out.update(form(item, f"{where}.{key}"))
    elif isinstance(value, list) and value:
        out.update(form(value[0], f"{where}[]"))
    return out


def same_values(a, b, where="$"):
    faults = []
    if isinstance(a, dict) and isinstance(b, dict):
        for key in a:
            if key in VOLATILE or key not in b:
                continue
            faults += same_values(a[key], b[key], f"{where}.{key}")
    elif a != b:
        faults.append(f"{where}: Windows {json.dumps(a)[:200]} / Linux {json.dumps(b)[:200]}")
    return faults


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--tools", required=True, type=pathlib.Path)
    args.add_argument("--package", required=True, type=pathlib.Path)
    args.add_argument("--capture", required=True, type=pathlib.Path)
    args.add_argument("--work", required=True, type=pathlib.Path)
    a = args.parse_args()
    faults = []
    if a.work.exists():
        shutil.rmtree(a.work)
    a.work.mkdir(parents=True)

    windows = json.loads((a.package / "manifest.json").read_text(encoding="utf-8"))
    linux_package = a.work / "linux-package"
    subprocess.run([str(a.tools / "save_collector_capture"), str(a.capture), "--output-dir", str(linux_package),
                    "--name", windows["name"]], check=True, stdout=subprocess.DEVNULL)
    linux = json.loads((linux_package / "manifest.json").read_text(encoding="utf-8"))

    fw, fl = form(windows), form(linux)
    for path in sorted(set(fw) | set(fl)):
        if fw.get(path) != fl.get(path):
            faults.append(f"manifest form differs at {path}: Windows {fw.get(path)}, Linux {fl.get(path)}")
    faults += same_values(windows, linux)
    qw = json.loads((a.package / "quality.json").read_text(encoding="utf-8"))
    ql = json.loads((linux_package / "quality.json").read_text(encoding="utf-8"))
    # The report names the capture by its path, which differs by design.
    quality_faults = same_values(qw, ql)
    if set(qw) != set(ql):
        quality_faults.append(f"members: Windows {sorted(set(qw) - set(ql))} / Linux {sorted(set(ql) - set(qw))}")
    faults += ["quality.json " + f for f in quality_faults]

    if windows.get("status") != "locally_verified" or windows["compression"].get("verified") is not True:
        faults.append("the Windows manifest does not say locally verified")
    capture_digest = sha256(a.capture)
    digests = [v for k, v in windows["compression"].items() if "sha256" in k.lower() and isinstance(v, str)]
    if capture_digest not in digests:
        faults.append(f"no SHA-256 in the manifest's compression equals the capture's ({capture_digest})")
    compressed_name = windows["compression"]["compressed"].replace("\\", "/").rsplit("/", 1)[-1]
    zst = a.package / compressed_name
    if not zst.is_file():
        faults.append(f"the compressed copy {compressed_name} is not in the package")
    else:
        out = a.work / "roundtrip.jsonl"
        with open(out, "wb") as f:
            subprocess.run(["zstd", "-q", "-d", "-c", str(zst)], check=True, stdout=f)
        if sha256(out) != capture_digest:
            faults.append("the zstd copy does not decompress to the capture")
        out.unlink()

    databases = list(a.package.glob("*.sqlite3"))
    if len(databases) != 1:
        faults.append(f"expected one recording database, found {databases}")
    else:
        db = sqlite3.connect(f"file:{databases[0]}?mode=ro", uri=True)
        result = db.execute("PRAGMA integrity_check").fetchone()[0]
        db.close()
        if result != "ok":
            faults.append(f"the recording database fails SQLite's integrity check: {result}")
    analysed = subprocess.run([str(a.tools / "analyse_recording"), str(a.package), "--out", str(a.work / "analysis")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if analysed.returncode != 0:
        faults.append(f"analyse_recording failed on the Windows package: {analysed.stdout.strip()[:500]}")

    for fault in faults:
        print("FAULT:", fault, file=sys.stderr)
    if faults:
        return 1
    print(f"the Windows package {a.package.name} has the form of a Linux save and verifies "
          f"(capture SHA-256 {capture_digest[:16]}…, {len(fw)} manifest members)")
    shutil.rmtree(a.work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
