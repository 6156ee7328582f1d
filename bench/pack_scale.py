"""Packing at scale: no-op builds of a packed tree with the Ninja and Makefile generators
at 10k, 30k and 100k files; pack and pack --compress of large trees against cp -r,
tar -cf and tar -c | zstd -3 -T0; and the progress line on a terminal against none.
Every figure is a median over the rounds, the page cache warm. Called by bench/run
--pack-scale, or alone:

    python3 bench/pack_scale.py --onefile BUILD/bin/onefile --work DIR [--rounds N]
"""

import argparse
import hashlib
import json
import os
import pty
import random
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOOP_SIZES = [10000, 30000, 100000]


def timed(command, cwd=None, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=stdout, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def median_time(command, rounds, cwd=None, before=None):
    times = []
    for _ in range(rounds):
        if before:
            before()
        times.append(timed(command, cwd))
    return statistics.median(times)


def make_many(root, files):
    """files small files of 0 to 8 KiB in directories of 100, and bin/main."""
    if os.path.exists(root + "/.done"):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root + "/bin")
    with open(root + "/bin/main", "w") as out:
        out.write("#!/bin/sh\nexit 0\n")
    os.chmod(root + "/bin/main", 0o755)
    rng = random.Random(files)
    words = [bytes(rng.choice(b"abcdefghij klmnop\n") for _ in range(64)) for _ in range(64)]
    for i in range(files - 1):
        directory = "%s/d%03d/e%02d" % (root, i // 10000, (i // 100) % 100)
        if i % 100 == 0:
            os.makedirs(directory, exist_ok=True)
        size = rng.randrange(0, 8192)
        data = b"".join(rng.choice(words) for _ in range(size // 64 + 1))[:size]
        with open("%s/f%d.txt" % (directory, i % 100), "wb") as out:
            out.write(data)
    open(root + "/.done", "w").close()


def make_large(root, files, each):
    """files files of each bytes, compressible about 3:1, and bin/main."""
    if os.path.exists(root + "/.done"):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root + "/bin")
    with open(root + "/bin/main", "w") as out:
        out.write("#!/bin/sh\nexit 0\n")
    os.chmod(root + "/bin/main", 0o755)
    rng = random.Random(each)
    block = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789 \n") for _ in range(1 << 20))
    for i in range(files - 1):
        with open("%s/data%d.bin" % (root, i), "wb") as out:
            for k in range(each >> 20):
                out.write(block[k % 4096:] + block[:k % 4096])
    open(root + "/.done", "w").close()


def noop_builds(onefile, work, rounds, functions):
    rows = []
    for files in NOOP_SIZES:
        tree = "%s/many-%d" % (work, files)
        make_many(tree, files)
        project = "%s/noop-project-%d-%s" % (work, files, hashlib.sha1(functions.encode()).hexdigest()[:8])
        os.makedirs(project, exist_ok=True)
        with open(project + "/CMakeLists.txt", "w") as out:
            out.write(
                "cmake_minimum_required(VERSION 3.20)\nproject(noop NONE)\n"
                "add_executable(onefile::onefile IMPORTED)\n"
                "set_target_properties(onefile::onefile PROPERTIES IMPORTED_LOCATION %s)\n"
                "cmake_policy(PUSH)\ncmake_policy(VERSION 3.20)\n"
                "include(%s)\ncmake_policy(POP)\n"
                "onefile_add_executable(app DIRECTORY %s MAIN bin/main)\n" % (onefile, functions, tree))
        row = {"files": files}
        for generator, tool in (("Ninja", ["ninja"]), ("Unix Makefiles", ["make", "-j8"])):
            build = "%s-build-%s" % (project, generator.split()[-1].lower())
            shutil.rmtree(build, ignore_errors=True)
            subprocess.run(["cmake", "-S", project, "-B", build, "-G", generator], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(tool, cwd=build, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(tool, cwd=build, check=True, stdout=subprocess.DEVNULL)
            row[generator.split()[-1].lower() + "_noop_s"] = round(median_time(tool, rounds, build), 3)
        rows.append(row)
        print("no-op build, %6d files: ninja %.3f s, make -j8 %.3f s"
              % (files, row["ninja_noop_s"], row["makefiles_noop_s"]), flush=True)
    return rows


def packing(onefile, work, rounds):
    trees = [("many-100000", lambda t: make_many(t, 100000)),
             ("large-11x100MiB", lambda t: make_large(t, 11, 100 << 20))]
    out = work + "/out"
    rows = []
    for name, make in trees:
        tree = "%s/%s" % (work, name)
        make(tree)

        def clean():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
        commands = {
            "pack": [onefile, "pack", "--main", "bin/main", "-o", out + "/x.run", tree],
            "cp -r": ["cp", "-r", tree, out + "/copy"],
            "tar -cf": ["tar", "-cf", out + "/x.tar", "-C", tree, "."],
            "pack --compress": [onefile, "pack", "--compress", "--main", "bin/main", "-o",
                                out + "/x.run", tree],
            "tar -c | zstd -3 -T0": ["sh", "-c", "tar -c -C %s . | zstd -q -3 -T0 -o %s/x.tar.zst"
                                     % (tree, out)],
        }
        row = {"tree": name}
        for label, command in commands.items():
            row[label] = round(median_time(command, rounds, before=clean), 3)
        row["pack / cp -r"] = round(row["pack"] / row["cp -r"], 2)
        row["pack / tar -cf"] = round(row["pack"] / row["tar -cf"], 2)
        row["pack --compress / tar | zstd"] = round(row["pack --compress"] / row["tar -c | zstd -3 -T0"], 2)
        rows.append(row)
        print(json.dumps(row), flush=True)
        shutil.rmtree(out, ignore_errors=True)
    return rows


def on_terminal(command):
    """Runs command with standard error on a pty; returns its wall time and what it wrote."""
    start = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        os.execvp(command[0], command)
    written = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        written += chunk
    os.waitpid(pid, 0)
    return time.perf_counter() - start, written


def progress(onefile, work, rounds):
    tree = work + "/many-100000"
    out = work + "/out-progress.run"
    rows = {}
    for label, extra in (("progress on", []), ("progress off (--quiet)", ["--quiet"])):
        times = []
        for _ in range(rounds):
            t, _ = on_terminal([onefile, "pack"] + extra + ["--main", "bin/main", "-o", out, tree])
            times.append(t)
        rows[label] = round(statistics.median(times), 3)
    rows["cost"] = round(rows["progress on"] / rows["progress off (--quiet)"] - 1, 4)
    print(json.dumps(rows), flush=True)
    os.unlink(out)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--onefile", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", choices=["noop", "packing", "progress"])
    parser.add_argument("--results")
    parser.add_argument("--functions", default=REPO + "/cmake/onefile-functions.cmake",
                        help="the onefile_add_executable to measure (another version's, to compare)")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    results = {}
    if args.only in (None, "noop"):
        results["noop_builds"] = noop_builds(args.onefile, args.work, args.rounds, args.functions)
    if args.only in (None, "packing"):
        results["packing"] = packing(args.onefile, args.work, args.rounds)
    if args.only in (None, "progress"):
        results["progress"] = progress(args.onefile, args.work, args.rounds)
    if args.results:
        with open(args.results, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    sys.exit(main())
