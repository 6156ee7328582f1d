"""The figures per target: the sizes of the stubs that the CLI carries, and the aarch64
launchers of every kind run under qemu-user with 4, 16 and 64 KiB pages, for
correctness only: times under emulation are no performance figures and are shown only
to tell a hang from a run."""

import os
import shutil
import statistics
import subprocess
import time

STUB_KINDS = ["onefile_stub", "onefile_stub_zstd", "onefile_stub_cache", "onefile_stub_zstd_cache"]
EMULATED_TARGET = "aarch64"
PAGE_SIZES = [4096, 16384, 65536]
LAUNCHER_KINDS = [("raw", []), ("zstd", ["--compress=3"]), ("cache", ["--cache"]),
                  ("zstd cache", ["--compress=3", "--cache"])]
ROUNDS = 5


def stub_sizes(build):
    """Returns {arch: {stub name: bytes}} for every stub build in the build directory."""
    sizes = {}
    for entry in sorted(os.listdir(build)):
        if entry.startswith("stub-"):
            directory = os.path.join(build, entry, "bin")
            sizes[entry[len("stub-"):]] = {kind: os.path.getsize(os.path.join(directory, kind))
                                           for kind in STUB_KINDS
                                           if os.path.exists(os.path.join(directory, kind))}
    return sizes


def emulation_problem(onefile, program):
    if not os.path.exists(program):
        return "no aarch64 program (bench/run builds one with aarch64-linux-gnu-gcc and musl-dev:arm64)"
    help_text = subprocess.run([onefile, "pack", "--help"], capture_output=True, text=True, check=True).stdout
    if EMULATED_TARGET not in help_text:
        return "this onefile carries no aarch64 stubs"
    if not os.path.exists(f"/proc/sys/fs/binfmt_misc/qemu-{EMULATED_TARGET}"):
        return (f"qemu-{EMULATED_TARGET} is not registered in binfmt_misc "
                f"(tests/e2e/register_emulator.sh {EMULATED_TARGET} registers it, as root)")
    return None


def run_emulated(work, onefile, program, tmpdir, home, env):
    """Packs a tree whose main program is the aarch64 program with every kind of launcher
    and runs each ROUNDS times per page size; every run must exit 0 and leave TMPDIR
    empty. Returns {"skipped": why} or {kind: {page size: median ms}}."""
    problem = emulation_problem(onefile, program)
    if problem:
        return {"skipped": problem}
    tree = os.path.join(work, "trees", "aarch64")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "data"))
    shutil.copy(program, os.path.join(tree, "main"))
    for i in range(200):
        with open(os.path.join(tree, "data", f"{i:03}"), "wb") as f:
            f.write(bytes((i + j) % 251 for j in range(i * 97)))
    results = {}
    for name, options in LAUNCHER_KINDS:
        launcher = os.path.join(work, "packed", f"aarch64-{name.replace(' ', '-')}.run")
        subprocess.run([onefile, "pack", "--target", EMULATED_TARGET] + options +
                       ["--main", "main", "-o", launcher, tree], check=True)
        results[name] = {}
        for page_size in PAGE_SIZES:
            times = []
            for _ in range(ROUNDS):
                run_env = dict(env, TMPDIR=tmpdir, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                               QEMU_PAGESIZE=str(page_size))
                start = time.perf_counter()
                done = subprocess.run([launcher], env=run_env, capture_output=True, check=False)
                times.append((time.perf_counter() - start) * 1000)
                if done.returncode != 0 or done.stderr:
                    raise RuntimeError(f"{launcher} with {page_size}-byte pages: exit {done.returncode}, "
                                       f"{done.stderr.decode(errors='replace')!r}")
                if os.listdir(tmpdir):
                    raise RuntimeError(f"{launcher} left {sorted(os.listdir(tmpdir))[:5]} in {tmpdir}")
            results[name][page_size] = round(statistics.median(times), 1)
    return results


def print_tables(sizes, emulated):
    print()
    print("Stubs per target (bytes; a packed file is its stub plus the blob):")
    print()
    print("| target | " + " | ".join(STUB_KINDS) + " |")
    print("|" + "---|" * (len(STUB_KINDS) + 1))
    for arch, stubs in sizes.items():
        print(f"| {arch} | " + " | ".join(f"{stubs.get(kind, 0):,}" for kind in STUB_KINDS) + " |")
    print()
    if "skipped" in emulated:
        print(f"aarch64 under qemu-user: skipped, {emulated['skipped']}.")
        return
    print(f"aarch64 launchers under qemu-user, {ROUNDS} runs each, every one exited 0 and left "
          "TMPDIR empty: correctness only; the median times under emulation are not performance "
          "figures.")
    print()
    print("| launcher | " + " | ".join(f"{size // 1024} KiB pages" for size in PAGE_SIZES) + " |")
    print("|" + "---|" * (len(PAGE_SIZES) + 1))
    for name, by_size in emulated.items():
        print(f"| {name} | " + " | ".join(f"ok ({by_size[size]} ms)" for size in PAGE_SIZES) + " |")
