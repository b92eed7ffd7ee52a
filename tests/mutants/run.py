#!/usr/bin/env python3
"""Puts small faults, one at a time, into copies of the project and says which
test caught each: the slips a developer could make in the protections of the
rewrite, the lock and the look-up (mutants.py lists them).

    python3 tests/mutants/run.py [--workers N] [--work DIR] [NAME ...]

Each worker clones the repository's committed HEAD into DIR (default
/tmp/fidomail-mutants), builds the dev preset there, and then, fault by fault,
changes one file, builds, runs ctest and puts the file back. A fault whose
text is no longer found in its file is reported as such: the list follows the
code, and a change of the code may ask for a change of the list. Takes about
15 minutes with 4 workers; run it as root, as CI runs the tests."""
import argparse
import concurrent.futures
import os
import queue
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.dirname(os.path.dirname(here))


def sh(command, cwd, timeout=None):
    return subprocess.run(command, cwd=cwd, shell=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=timeout)


def prepare(work, number):
    clone = os.path.join(work, f"worker{number}")
    if not os.path.isdir(clone):
        sh(f"git clone -q {source} {clone}", work)
    sh("git fetch -q origin && git reset -q --hard FETCH_HEAD", clone)
    sh("cmake --preset dev >/dev/null && cmake --build build/dev -j4 >/dev/null 2>&1", clone)
    return clone


def try_fault(clones, fault):
    name, path, old, new = fault
    clone = clones.get()
    try:
        file = os.path.join(clone, path)
        text = open(file).read()
        if text.count(old) != 1:
            return name, f"NOT FOUND ({text.count(old)} times in {path})", ""
        open(file, "w").write(text.replace(old, new))
        built = sh("cmake --build build/dev -j4 2>&1 | grep -E ' error' | head -3", clone)
        if built.stdout.strip():
            return name, "DOES NOT BUILD", built.stdout
        try:
            run = sh("ctest --test-dir build/dev -j6 --timeout 180 2>&1"
                     " | grep -E '\\((Failed|Timeout|Subprocess)'", clone, timeout=900)
            failed = run.stdout.strip()
        except subprocess.TimeoutExpired:
            failed = "the tests ran past 15 minutes"
        return name, ("caught" if failed else "SURVIVED"), failed
    finally:
        sh(f"git checkout -q -- {path}", clone)
        clones.put(clone)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--work", default="/tmp/fidomail-mutants")
    parser.add_argument("names", nargs="*")
    options = parser.parse_args()
    namespace = {}
    exec(open(os.path.join(here, "mutants.py")).read(), namespace)
    faults = [f for f in namespace["MUTANTS"] if not options.names or f[0] in options.names]
    os.makedirs(options.work, exist_ok=True)
    clones = queue.Queue()
    for number in range(options.workers):
        clones.put(prepare(options.work, number))
    expected = namespace["EXPECTED_TO_SURVIVE"]
    caught = unexpected = 0
    with concurrent.futures.ThreadPoolExecutor(options.workers) as pool:
        for name, verdict, detail in pool.map(lambda f: try_fault(clones, f), faults):
            if verdict == "SURVIVED" and name in expected:
                verdict = "survived, as expected (mutants.py says why)"
            print(f"== {name}: {verdict}", flush=True)
            if detail:
                print(detail, flush=True)
            caught += verdict == "caught"
            unexpected += verdict != "caught" and name not in expected
    print(f"{caught} of {len(faults)} faults caught, {unexpected} not caught unexpectedly")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
