"""Measures packed launchers against the floor programs (on one thread and on a pool of
threads), tar and a direct start, against the launchers of an older build, in a
TMPDIR crowded with dead runs' directories and while they reclaim those; and those
packed with --cache against their kept copy, against launchers without a cache and
against another packer's, side by side: the commands of one measurement run in
alternation (the first of each round rotates), after warm-up rounds, with the page cache
warm; every figure is a median over the rounds. Called by bench/run, which builds what
it needs."""

import argparse
import datetime
import gc
import hashlib
import json
import os
import platform
import re
import select
import shlex
import shutil
import statistics
import subprocess
import sys
import time

import targets
import workloads

WARMUP_ROUNDS = 3
COMPRESSION_LEVEL = 3
TINY_ROUND_FACTOR = 5
MEMORY_RUNS = 5
# The programs that go into the trees: a change to one of them makes new trees.
PAYLOAD_PROGRAMS = ["exit0", "exit0_nolibc", "sleeper"]
KIB = 1024
# The directory below CACHE_DIR that launchers packed with --cache keep their copies in.
CACHE_ROOT_NAME = "onefile"
# A command that runs a CPython-equivalent file of another packer that keeps its unpacked
# tree between runs, with -c pass; its warm runs are timed beside ours when it is given.
OTHER_PACKER_VARIABLE = "ONEFILE_BENCH_OTHER_PACKER_WARM"


class BenchError(Exception):
    pass


def run_quietly(argv, env):
    """Runs argv with output to /dev/null and returns its wall time in seconds. A
    failed run is repeated with its output kept, which goes into the error."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e9
    if status != 0:
        again = subprocess.run(argv, env=env, capture_output=True, text=True, check=False)
        raise BenchError(f"{' '.join(argv)}: wait status {status}\n{again.stdout}{again.stderr}")
    return elapsed


def expect_empty(directory):
    left = os.listdir(directory)
    if left:
        raise BenchError(f"{directory} is not empty after a run: {sorted(left)[:5]}")


def alternate(commands, rounds, env, tmpdir, after=None, envs=None):
    """Runs the commands in turn, rounds times after WARMUP_ROUNDS, rotating which goes
    first; after(i), when given, runs untimed behind command i. envs, when given, holds
    each command's environment instead of env. tmpdir, unless None, must be empty at the
    end. Returns one list of times per command, in round order."""
    times = [[] for _ in commands]
    envs = envs or [env] * len(commands)
    # Dirty pages of earlier steps are written back first, so their writeback does not
    # fall into the timed rounds.
    os.sync()
    gc.disable()
    try:
        for round_number in range(WARMUP_ROUNDS + rounds):
            shift = round_number % len(commands)
            for i in list(range(len(commands)))[shift:] + list(range(len(commands)))[:shift]:
                elapsed = run_quietly(commands[i], envs[i])
                if after is not None:
                    after(i)
                if round_number >= WARMUP_ROUNDS:
                    times[i].append(elapsed)
    finally:
        gc.enable()
    if tmpdir is not None:
        expect_empty(tmpdir)
    return times


def median_ratio(a, b, scale=1.0):
    return statistics.median(x / (scale * y) for x, y in zip(a, b))


def ratio_quartiles(a, b, scale=1.0):
    """The first and third quartile of the per-round ratios: the spread of the figure."""
    q = statistics.quantiles([x / (scale * y) for x, y in zip(a, b)], n=4)
    return [round(q[0], 3), round(q[2], 3)]


def ms(values):
    return round(statistics.median(values) * 1000, 3)


def ratio_figures(a, b, a_name, b_name, rounds):
    return {"ratio": median_ratio(a, b), "quartiles": ratio_quartiles(a, b), f"{a_name}_ms": ms(a),
            f"{b_name}_ms": ms(b), "rounds": rounds}


def read_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise BenchError(f"/proc/{pid}/status has no {field}")


def measure_memory(launcher, env, args=()):
    """Starts the launcher whose child says "ready" and then waits for the end of its
    standard input; reads the launcher's VmRSS and VmHWM in between."""
    rss, hwm = [], []
    for _ in range(MEMORY_RUNS):
        process = subprocess.Popen([launcher, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        try:
            ready, _, _ = select.select([process.stdout], [], [], 120)
            if not ready or process.stdout.readline() != b"ready\n":
                raise BenchError(f"{launcher}: the child did not say ready")
            rss.append(read_status_kib(process.pid, "VmRSS"))
            hwm.append(read_status_kib(process.pid, "VmHWM"))
        finally:
            process.stdin.close()
            process.wait(timeout=120)
            process.stdout.close()
        if process.returncode != 0:
            raise BenchError(f"{launcher}: exit status {process.returncode}")
    return {"vmrss_kib": statistics.median(rss), "vmhwm_kib": statistics.median(hwm),
            "vmrss_kib_max": max(rss), "vmhwm_kib_max": max(hwm), "runs": MEMORY_RUNS}


def measure_compressed(files, pairs, env, tmpdir, onefile):
    """The compressed launchers of shipped and python against the raw ones, against zstd
    and tar, and pinned to one core; the size against a tar compressed at the same
    level, and the time to pack python compressed."""
    result = {}
    workloads_measured = ["shipped"] + ([] if files["python.skipped"] else ["python"])
    for workload in workloads_measured:
        args = ["-c", "pass"] if workload == "python" else []
        zstd_tar_script = ('d=$(mktemp -d) && zstd -dcq "$1" | tar -xf - -C "$d" && "$d/main" "$@" '
                           '&& rm -rf "$d"')
        compressed, raw, zstd_tar = alternate(
            [[files[f"{workload}.zst.run"]] + args, [files[f"{workload}.run"]] + args,
             ["/bin/sh", "-c", zstd_tar_script.replace('"$@"', " ".join(args)), "sh",
              files[f"{workload}.tar.zst"]]],
            pairs, env, tmpdir)
        taskset = shutil.which("taskset")
        pinned_compressed, pinned_raw = alternate(
            [[taskset, "-c", "0", files[f"{workload}.zst.run"]] + args,
             [taskset, "-c", "0", files[f"{workload}.run"]] + args], pairs, env, tmpdir)
        packed_size = os.path.getsize(files[f"{workload}.zst.run"])
        tar_size = os.path.getsize(files[f"{workload}.tar.zst"])
        result[workload] = {
            "compressed_ms": ms(compressed), "raw_ms": ms(raw), "zstd_tar_ms": ms(zstd_tar),
            "raw_ratio": median_ratio(compressed, raw), "raw_quartiles": ratio_quartiles(compressed, raw),
            "zstd_tar_ratio": median_ratio(compressed, zstd_tar),
            "zstd_tar_quartiles": ratio_quartiles(compressed, zstd_tar),
            "pinned_compressed_ms": ms(pinned_compressed), "pinned_raw_ms": ms(pinned_raw),
            "pinned_ratio": median_ratio(pinned_compressed, pinned_raw),
            "pinned_quartiles": ratio_quartiles(pinned_compressed, pinned_raw),
            "packed_bytes": packed_size, "tar_zst_bytes": tar_size,
            "raw_bytes": os.path.getsize(files[f"{workload}.run"]),
            "size_ratio": round(packed_size / tar_size, 4), "rounds": pairs}
    if "python" in result:
        pack_out = os.path.join(tmpdir, "packed.run")
        (pack,) = alternate([[onefile, "pack", f"--compress={COMPRESSION_LEVEL}", "--main", workloads.MAIN_NAME,
                              "-o", pack_out, files["python.tree"]]],
                            max(10, pairs // 2), env, tmpdir, after=lambda i: os.unlink(pack_out))
        result["python"]["pack_ms"] = ms(pack)
    result["memory"] = measure_memory(files["shipped-sleep.zst.run"], env)
    return result


def cache_dir_of(env):
    """CACHE_DIR as a launcher finds it in env: XDG_CACHE_HOME when absolute, else
    HOME/.cache; None without either."""
    xdg = env.get("XDG_CACHE_HOME", "")
    if xdg.startswith("/"):
        return xdg
    return os.path.join(env["HOME"], ".cache") if env.get("HOME") else None


def kept_copy(cache_root, launcher):
    """The copy that launcher keeps, <program>-<32 hex digits> below cache_root; it must
    be there, and be the only one of its program."""
    program = os.path.basename(launcher)
    names = [n for n in os.listdir(cache_root) if n.startswith(program + "-")] if os.path.isdir(cache_root) else []
    if len(names) != 1 or not re.fullmatch("[0-9a-f]{32}", names[0][len(program) + 1:]):
        raise BenchError(f"{launcher} keeps no copy of its own in {cache_root}: {sorted(names)}")
    return os.path.join(cache_root, names[0])


def warm_against_direct(launcher, args, env, tmpdir, rounds, cache_root):
    """The launcher's warm runs against its kept copy's main program run directly, with
    the same arguments, from the same files."""
    run_quietly([launcher] + args, env)
    copy = kept_copy(cache_root, launcher)
    before = os.stat(copy)
    warm, direct = alternate([[launcher] + args, [os.path.join(copy, workloads.MAIN_NAME)] + args],
                             rounds, env, tmpdir)
    # Each warm run marks the copy used; one found damaged would have been replaced.
    after = os.stat(copy)
    if after.st_ino != before.st_ino or after.st_mtime_ns <= before.st_mtime_ns:
        raise BenchError(f"{launcher}: the warm runs did not run from {copy}")
    return ratio_figures(warm, direct, "warm", "direct", rounds)


def cold_against_uncached(cached, uncached, args, env, tmpdir, rounds, cache_root):
    """The launcher packed with --cache with no copy yet, against the same tree packed
    without --cache. Behind each cold run, untimed, the copy it made is checked and
    the cache root removed, so the next one also makes the root."""
    shutil.rmtree(cache_root, ignore_errors=True)

    def empty_cache(i):
        if i == 0:
            kept_copy(cache_root, cached)
            shutil.rmtree(cache_root)

    cold, plain = alternate([[cached] + args, [uncached] + args], rounds, env, tmpdir, after=empty_cache)
    return ratio_figures(cold, plain, "cold", "uncached", rounds)


def check_per_1k(files, env, tmpdir, rounds, cache_root):
    """The check of a kept copy, end to end: the warm run of check-1k minus that of
    check-0, whose payloads differ only by 1,000 entries; the median of the per-round
    differences, in ms per 1,000 entries. It holds all the warm run's work per entry:
    reading the entries of the payload as well as looking at each in the copy."""
    for name in ["check-1k", "check-0"]:
        run_quietly([files[f"{name}.cache.run"]], env)
        kept_copy(cache_root, files[f"{name}.cache.run"])
    big, small = alternate([[files["check-1k.cache.run"]], [files["check-0.cache.run"]]], rounds, env, tmpdir)
    scale = 1000 * 1000 / workloads.CHECK_ENTRIES
    differences = [(x - y) * scale for x, y in zip(big, small)]
    q = statistics.quantiles(differences, n=4)
    return {"per_1k_ms": round(statistics.median(differences), 3), "quartiles": [round(q[0], 3), round(q[2], 3)],
            "check_1k_ms": ms(big), "check_0_ms": ms(small), "entries": workloads.CHECK_ENTRIES,
            "rounds": rounds}


def other_packer_warm(ours, args, env, rounds, home):
    """Our warm runs against those of the other packer's command, when one is given."""
    command = shlex.split(os.environ.get(OTHER_PACKER_VARIABLE, ""))
    if not command:
        return {"skipped": f"no other packer's packed file was given ({OTHER_PACKER_VARIABLE} is not set)"}
    program = shutil.which(command[0])
    if program is None:
        raise BenchError(f"{OTHER_PACKER_VARIABLE}: {command[0]} is no executable file")
    theirs_command = [os.path.abspath(program)] + command[1:]
    # What it keeps between runs goes below the bench's home, whatever the place: its
    # TMPDIR too is a directory there, and may keep files after a run.
    other_tmpdir = os.path.join(home, "tmp")
    os.makedirs(other_tmpdir, mode=0o700, exist_ok=True)
    env = dict(env, TMPDIR=other_tmpdir)
    for argv in [[ours] + args, theirs_command]:
        run_quietly(argv, env)
    mine, theirs = alternate([[ours] + args, theirs_command], rounds, env, None)
    result = ratio_figures(mine, theirs, "ours", "theirs", rounds)
    result["command"] = theirs_command
    return result


def measure_cache(files, pairs, env, tmpdir, home):
    """Launchers packed with --cache, with CACHE_DIR below home."""
    cache_root = os.path.join(cache_dir_of(env), CACHE_ROOT_NAME)
    shutil.rmtree(cache_root, ignore_errors=True)
    result = {}
    if files["python.skipped"]:
        for key in ["warm", "warm_compressed", "other_packer", "cold"]:
            result[key] = {"skipped": files["python.skipped"]}
    else:
        args = ["-c", "pass"]
        result["warm"] = warm_against_direct(files["python.cache.run"], args, env, tmpdir, pairs, cache_root)
        result["warm_compressed"] = warm_against_direct(files["python.zst.cache.run"], args, env, tmpdir, pairs,
                                                        cache_root)
        result["other_packer"] = other_packer_warm(files["python.cache.run"], args, env, pairs, home)
        result["cold"] = cold_against_uncached(files["python.cache.run"], files["python.run"], args, env, tmpdir,
                                               pairs, cache_root)
    result["check"] = check_per_1k(files, env, tmpdir, pairs * TINY_ROUND_FACTOR, cache_root)
    shutil.rmtree(cache_root)
    return result


def measure_launchers(tmpdir, files, pairs, onefile, env):
    floor = files["floor"]
    floor_threaded = files["floor_threaded"]
    result = {}

    def launcher_vs_floor(workload, rounds):
        blob = files[f"{workload}.blob"]
        args = workload_args(workload)
        a, b, c, d = alternate([[files[f"{workload}.run"]] + args, [floor, blob] + args,
                                [floor, "--chunked", blob] + args, [floor_threaded, blob] + args],
                               rounds, env, tmpdir)
        return {"ratio": median_ratio(a, b), "quartiles": ratio_quartiles(a, b),
                "launcher_ms": ms(a), "floor_ms": ms(b), "chunked_ratio": median_ratio(a, c),
                "chunked_quartiles": ratio_quartiles(a, c), "chunked_floor_ms": ms(c),
                "threaded_ratio": median_ratio(a, d), "threaded_quartiles": ratio_quartiles(a, d),
                "threaded_floor_ms": ms(d), "threaded_over_floor": median_ratio(d, b),
                "threaded_over_floor_quartiles": ratio_quartiles(d, b), "rounds": rounds}

    result["shipped_floor"] = launcher_vs_floor("shipped", pairs)
    result["many_floor"] = launcher_vs_floor("many", pairs)
    if not files["python.skipped"]:
        result["python_floor"] = launcher_vs_floor("python", pairs)

    launcher, floor_t, direct = alternate(
        [[files["tiny.run"]], [floor, files["tiny.blob"]], [files["tiny.direct"]]],
        pairs * TINY_ROUND_FACTOR, env, tmpdir)
    result["tiny_floor"] = {"ratio": median_ratio(launcher, floor_t),
                            "quartiles": ratio_quartiles(launcher, floor_t), "launcher_ms": ms(launcher),
                            "floor_ms": ms(floor_t), "rounds": pairs * TINY_ROUND_FACTOR}
    result["tiny_direct"] = {
        "launcher_added_ms": round(statistics.median(x - y for x, y in zip(launcher, direct)) * 1000, 3),
        "floor_added_ms": round(statistics.median(x - y for x, y in zip(floor_t, direct)) * 1000, 3),
        "direct_ms": ms(direct), "rounds": pairs * TINY_ROUND_FACTOR}

    tar_script = 'd=$(mktemp -d) && tar -xf "$1" -C "$d" && "$d/main" && rm -rf "$d"'
    a, b = alternate([[files["shipped.run"]], ["/bin/sh", "-c", tar_script, "sh", files["shipped.tar"]]],
                     pairs, env, tmpdir)
    result["shipped_tar"] = {"ratio": median_ratio(a, b), "quartiles": ratio_quartiles(a, b),
                             "launcher_ms": ms(a), "tar_ms": ms(b), "rounds": pairs}

    big, small = alternate([[files["many.run"]], [files["many-1k.run"]]], pairs, env, tmpdir)
    floor_big, floor_small = alternate([[floor, files["many.blob"]], [floor, files["many-1k.blob"]]],
                                       pairs, env, tmpdir)
    result["linearity"] = {"ratio": median_ratio(big, small, 10),
                           "quartiles": ratio_quartiles(big, small, 10), "many_ms": ms(big),
                           "many_1k_ms": ms(small), "floor_ratio": median_ratio(floor_big, floor_small, 10),
                           "rounds": pairs}

    result["memory"] = measure_memory(files["shipped-sleep.run"], env)
    result["memory_by_workload"] = memory_by_workload(files, env)
    result["pool_threads"] = files["pool_threads"]
    result["huge"] = measure_huge(files, pairs, env, tmpdir)
    result["python_peers"] = measure_python_peers(files, pairs, env, tmpdir)
    result["pinned_baseline"] = measure_pinned_baseline(files, pairs, env, tmpdir)

    pack_out = os.path.join(tmpdir, "packed.run")
    copy_out = os.path.join(tmpdir, "copied")

    def remove_output(i):
        if i == 1:
            shutil.rmtree(copy_out)
        else:
            os.unlink(pack_out if i == 0 else copy_out)

    # Packing against copying: the tree as a tree (cp -r), and one file as large as the
    # packed file (cp of the launcher itself).
    cp = shutil.which("cp")
    a, b, c = alternate([[onefile, "pack", "--main", workloads.MAIN_NAME, "-o", pack_out, files["shipped.tree"]],
                         [cp, "-r", files["shipped.tree"], copy_out],
                         [cp, files["shipped.run"], copy_out]],
                        pairs, env, tmpdir, after=remove_output)
    result["pack"] = {"pack_ms": ms(a), "cp_tree_ms": ms(b), "cp_file_ms": ms(c),
                      "ratio": median_ratio(a, c), "quartiles": ratio_quartiles(a, c),
                      "tree_ratio": median_ratio(a, b), "rounds": pairs}

    # What a tree needs from its target, read from the headers and tables of its ELF
    # files, against one copy of the tree.
    if not files["python.skipped"]:
        def remove_copy(i):
            if i == 1:
                shutil.rmtree(copy_out)

        a, b = alternate([[onefile, "needs", files["python.tree"]], [cp, "-r", files["python.tree"], copy_out]],
                         pairs, env, tmpdir, after=remove_copy)
        result["needs"] = {"needs_ms": ms(a), "cp_tree_ms": ms(b), "ratio": median_ratio(a, b),
                           "quartiles": ratio_quartiles(a, b), "rounds": pairs}
    result["compressed"] = measure_compressed(files, pairs, env, tmpdir, onefile)
    result["reclaim"] = measure_reclaim(files, pairs, env, tmpdir)
    return result


# The reclaiming look: a TMPDIR crowded with unrelated entries and dead runs' directories.
UNRELATED_FILES = 5_000
UNRELATED_DIRECTORIES = 5_000
DEAD_RUNS = 100
# A dead run's directory: the unpack form, the mode of a live run's (0700 and the mark,
# the sticky bit), no lock held.
DEAD_RUN_MODE = 0o1700
LIVE_RUN_MARK = 0o1000
TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
# The runs that reclaim the dead shipped trees, at most, for a launcher whose child ends
# at once (its look stops with the child).
MOST_RECLAIMING_RUNS = 300
READY_TIMEOUT_S = 120


def unpack_form_name(number):
    """A name of the unpack directory's form (onefile_PID_TIME_RANDOM), one per number."""
    token = "".join(TOKEN_ALPHABET[(number * 7 + i * 13) % len(TOKEN_ALPHABET)] for i in range(11))
    return f"onefile_{4_000_000 + number}_{number % 1_000_000:06d}_{token}"


def is_unpack_form(name):
    return re.fullmatch(r"onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}", name) is not None


def plant_dead_run(parent, name, tree):
    """A dead run's directory as a run leaves it when it is killed: the tree's files
    below a directory of the unpack form with a live run's mode, whose lock no one holds."""
    path = os.path.join(parent, name)
    shutil.copytree(tree, path)
    os.chmod(path, DEAD_RUN_MODE)


def crowd(directory, tree):
    """Fills directory with UNRELATED_FILES empty files, UNRELATED_DIRECTORIES empty
    directories and DEAD_RUNS dead runs' directories of tree. Returns the dead ones' names."""
    os.makedirs(directory, mode=0o700)
    for i in range(UNRELATED_FILES):
        with open(os.path.join(directory, f"session-{i:05d}.log"), "wb"):
            pass
    for i in range(UNRELATED_DIRECTORIES):
        os.mkdir(os.path.join(directory, f"build-{i:05d}"))
    dead = [unpack_form_name(i) for i in range(DEAD_RUNS)]
    for name in dead:
        plant_dead_run(directory, name, tree)
    return dead


def start_ready(argv, env):
    """Starts argv, whose child says "ready" and then waits for the end of its standard
    input; returns the process once the child has said so."""
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    ready, _, _ = select.select([process.stdout], [], [], READY_TIMEOUT_S)
    if not ready or process.stdout.readline() != b"ready\n":
        process.kill()
        process.wait()
        raise BenchError(f"{argv[0]}: the child did not say ready")
    return process


def end_ready(process):
    process.stdin.close()
    process.wait(timeout=READY_TIMEOUT_S)
    process.stdout.close()
    if process.returncode != 0:
        raise BenchError(f"{process.args[0]}: exit status {process.returncode}")


def kill_ready(process):
    """SIGKILLs the launcher and waits until its child, which the kernel ends with it,
    has closed its end of the pipe."""
    process.kill()
    process.wait(timeout=READY_TIMEOUT_S)
    ready, _, _ = select.select([process.stdout], [], [], READY_TIMEOUT_S)
    if not ready or process.stdout.read() != b"":
        raise BenchError(f"{process.args[0]}: its child outlived the killed launcher")
    process.stdin.close()
    process.stdout.close()


def dead_runs_of(directory):
    return sorted(n for n in os.listdir(directory) if is_unpack_form(n))


def looks_for_dead_runs(sleep_launcher, env, directory, tree):
    """Whether the launcher removes a dead run's directory of tree beside it while its
    child runs: an older build does not look."""
    os.makedirs(directory, mode=0o700)
    plant_dead_run(directory, unpack_form_name(0), tree)
    process = start_ready([sleep_launcher], dict(env, TMPDIR=directory))
    deadline = time.monotonic() + 5
    while unpack_form_name(0) in os.listdir(directory) and time.monotonic() < deadline:
        time.sleep(0.001)
    end_ready(process)
    looked = unpack_form_name(0) not in os.listdir(directory)
    shutil.rmtree(directory)
    return looked


def reclaim_cap(repo):
    """The per-run cap that the launcher's sources state."""
    with open(os.path.join(repo, "src", "child", "reclaim.h")) as f:
        found = re.search(r"RECLAIM_DIRECTORY_CAP\s*=\s*([0-9]+)", f.read())
    if found is None:
        raise BenchError("src/child/reclaim.h states no RECLAIM_DIRECTORY_CAP")
    return int(found.group(1))


def pool_threads(repo):
    """The most threads that the launcher's pool runs, as its sources state; None for a
    launcher without a pool."""
    try:
        with open(os.path.join(repo, "src", "support", "work_pool.h")) as f:
            found = re.search(r"MOST_POOL_THREADS\s*=\s*([0-9]+)", f.read())
    except FileNotFoundError:
        return None
    return int(found.group(1)) if found else None


def measure_crowded(files, rounds, env, crowded, empty, workload, with_baseline):
    """The launcher's start to exit with TMPDIR crowded against an empty TMPDIR, and the
    baseline's the same way when there is one. Behind each crowded run, untimed, the
    dead runs' directories that it reclaimed are planted again."""
    dead = crowd(crowded, files["tiny.tree"])
    expected = sorted(os.listdir(crowded))
    commands = [[files[f"{workload}.run"]], [files[f"{workload}.run"]]]
    if with_baseline:
        other = files[f"nolook.{workload}.run"] if "nolook" in files else files[f"base.{workload}.run"]
        commands += [[other], [other]]
    envs = [dict(env, TMPDIR=crowded if i % 2 == 0 else empty) for i in range(len(commands))]
    reclaimed = [[] for _ in commands]

    def replant(i):
        if i % 2 == 1:
            expect_empty(empty)
            return
        # A removal cut short at the child's end leaves part of a directory: it counts
        # as reclaimed and is planted again whole.
        missing = [name for name in dead if not os.path.exists(os.path.join(crowded, name, workloads.MAIN_NAME))]
        reclaimed[i].append(len(missing))
        for name in missing:
            path = os.path.join(crowded, name)
            if os.path.lexists(path):
                shutil.rmtree(path)
            plant_dead_run(crowded, name, files["tiny.tree"])
        if sorted(os.listdir(crowded)) != expected:
            raise BenchError(f"{commands[i][0]} left {sorted(set(os.listdir(crowded)) - set(expected))[:5]} "
                             f"in {crowded}")

    times = alternate(commands, rounds, env, None, after=replant, envs=envs)
    result = ratio_figures(times[0], times[1], "crowded", "empty", rounds)
    result["reclaimed_per_run"] = statistics.median(reclaimed[0]) if reclaimed[0] else 0
    if with_baseline:
        result["baseline"] = ratio_figures(times[2], times[3], "crowded", "empty", rounds)
        result["baseline"]["reclaimed_per_run"] = statistics.median(reclaimed[2]) if reclaimed[2] else 0
    shutil.rmtree(crowded)
    return result


def kill_dead_runs(launcher, env, staging, dead, count):
    """Makes count dead runs' directories in dead the way users make them: the launcher
    is killed with SIGKILL once its child runs. Each run unpacks into staging, where it
    finds nothing to reclaim, and its directory is then moved into dead."""
    os.makedirs(staging, mode=0o700, exist_ok=True)
    os.makedirs(dead, mode=0o700, exist_ok=True)
    for _ in range(count):
        kill_ready(start_ready([launcher], dict(env, TMPDIR=staging)))
        (name,) = os.listdir(staging)
        if not is_unpack_form(name) or not os.stat(os.path.join(staging, name)).st_mode & LIVE_RUN_MARK:
            raise BenchError(f"{launcher}: the killed run left {name} without the live run's mark")
        os.rename(os.path.join(staging, name), os.path.join(dead, name))
    os.rmdir(staging)


def reclaim_with_waiting_child(files, env, staging, dead, cap):
    """Runs whose child waits until the look has done its part, until no dead run's
    directory is left: the time each run takes to remove its share (from the child's
    ready to the share's removal) and the number of runs."""
    kill_dead_runs(files["shipped-sleep.run"], env, staging, dead, DEAD_RUNS)
    per_run = []
    while True:
        before = len(dead_runs_of(dead))
        if before == 0:
            break
        process = start_ready([files["shipped-sleep.run"]], dict(env, TMPDIR=dead))
        start = time.perf_counter()
        # The run's own directory is of the form too.
        goal = max(0, before - cap) + 1
        deadline = start + 120
        while len(dead_runs_of(dead)) > goal and time.perf_counter() < deadline:
            time.sleep(0.0005)
        elapsed = time.perf_counter() - start
        end_ready(process)
        removed = before - len(dead_runs_of(dead))
        if removed == 0:
            raise BenchError(f"a run reclaimed none of the {before} dead runs' directories in {dead}")
        per_run.append({"removed": removed, "ms": round(elapsed * 1000, 1)})
    os.rmdir(dead)
    return {"runs": len(per_run), "per_run": per_run, "total_ms": round(sum(r["ms"] for r in per_run), 1),
            "per_directory_ms": round(sum(r["ms"] for r in per_run) / DEAD_RUNS, 2)}


def reclaim_with_quick_child(files, env, staging, dead):
    """Runs of the shipped launcher, whose child ends at once, until no dead run's
    directory is left, or MOST_RECLAIMING_RUNS: the look stops with the child."""
    kill_dead_runs(files["shipped-sleep.run"], env, staging, dead, DEAD_RUNS)
    runs, total = 0, 0.0
    while dead_runs_of(dead) and runs < MOST_RECLAIMING_RUNS:
        total += run_quietly([files["shipped.run"]], dict(env, TMPDIR=dead))
        runs += 1
    left = len(dead_runs_of(dead))
    shutil.rmtree(dead)
    return {"runs": runs, "left": left, "mean_run_ms": round(total * 1000 / runs, 1)}


def measure_reclaim(files, pairs, env, tmpdir):
    """The reclaiming look's cost on start to exit, tiny and shipped, with TMPDIR crowded
    with unrelated entries and dead runs' directories against an empty TMPDIR (beside
    it the baseline launcher the same way), and the reclaiming of DEAD_RUNS dead runs'
    directories of the shipped tree. All of it below tmpdir, on its file system."""
    crowded = os.path.join(tmpdir, "crowded")
    empty = os.path.join(tmpdir, "empty")
    os.makedirs(empty, mode=0o700)
    result = {"cap": files["reclaim_cap"],
              "looks": looks_for_dead_runs(files["tiny-sleep.run"], env, os.path.join(tmpdir, "look"),
                                           files["tiny.tree"])}
    with_baseline = "baseline" in files or "nolook" in files
    if with_baseline:
        result["other_launcher"] = "no-look" if "nolook" in files else "baseline"
        result["baseline_looks"] = looks_for_dead_runs(files[f"{'nolook' if 'nolook' in files else 'base'}.tiny-sleep.run"],
                                                       env, os.path.join(tmpdir, "look"), files["tiny.tree"])
    result["tiny"] = measure_crowded(files, pairs * TINY_ROUND_FACTOR, env, crowded, empty, "tiny", with_baseline)
    result["shipped"] = measure_crowded(files, pairs, env, crowded, empty, "shipped", with_baseline)
    os.rmdir(empty)
    staging = os.path.join(tmpdir, "staging")
    dead = os.path.join(tmpdir, "dead")
    result["waiting_child"] = reclaim_with_waiting_child(files, env, staging, dead, files["reclaim_cap"])
    result["quick_child"] = reclaim_with_quick_child(files, env, staging, dead)
    expect_empty(tmpdir)
    return result


def workload_args(workload):
    return ["-c", "pass"] if workload == "python" else []


# The python child of the memory measurement: it says ready, then waits for the end of
# its standard input, as bench/sleeper.c does.
PYTHON_SLEEPER_ARGS = ["-c", "import sys; print('ready', flush=True); sys.stdin.read()"]


SLEEPING_WORKLOADS = ["tiny", "shipped", "many", "huge"]


def memory_by_workload(files, env):
    """The launcher's VmRSS while its child runs, and its VmHWM, for every workload (the
    raw launchers; the compressed one of python beside them)."""
    result = {}
    for workload in SLEEPING_WORKLOADS:
        result[workload] = measure_memory(files[f"{workload}-sleep.run"], env)
        if "baseline" in files:
            result[workload]["baseline"] = measure_memory(files[f"base.{workload}-sleep.run"], env)
    if not files["python.skipped"]:
        result["python"] = measure_memory(files["python.run"], env, PYTHON_SLEEPER_ARGS)
        result["python compressed"] = measure_memory(files["python.zst.run"], env, PYTHON_SLEEPER_ARGS)
    return result


def measure_huge(files, pairs, env, tmpdir):
    """100,001 small files in 1,000 directories: the launcher's start to exit against
    tar -xf, run, rm -rf; fewer rounds, for each takes seconds."""
    rounds = max(10, pairs // 2)
    tar_script = 'd=$(mktemp -d) && tar -xf "$1" -C "$d" && "$d/main" && rm -rf "$d"'
    a, b = alternate([[files["huge.run"]], ["/bin/sh", "-c", tar_script, "sh", files["huge.tar"]]],
                     rounds, env, tmpdir)
    return ratio_figures(a, b, "launcher", "tar", rounds)


def measure_python_peers(files, pairs, env, tmpdir):
    """The CPython tree's cold starts, raw and compressed, beside what users would run
    instead: tar -xf or zstd -d | tar -x, run, rm -rf; and the tree started directly."""
    if files["python.skipped"]:
        return {"skipped": files["python.skipped"]}
    args = " ".join(workload_args("python"))
    tar_script = f'd=$(mktemp -d) && tar -xf "$1" -C "$d" && "$d/main" {args} && rm -rf "$d"'
    zstd_script = f'd=$(mktemp -d) && zstd -dcq "$1" | tar -xf - -C "$d" && "$d/main" {args} && rm -rf "$d"'
    names = ["raw", "compressed", "tar", "zstd_tar", "direct"]
    times = alternate([[files["python.run"]] + workload_args("python"),
                       [files["python.zst.run"]] + workload_args("python"),
                       ["/bin/sh", "-c", tar_script, "sh", files["python.tar"]],
                       ["/bin/sh", "-c", zstd_script, "sh", files["python.tar.zst"]],
                       [os.path.join(files["python.tree"], workloads.MAIN_NAME)] + workload_args("python")],
                      pairs, env, tmpdir)
    result = {f"{name}_ms": ms(t) for name, t in zip(names, times)}
    for name, t in zip(names[2:], times[2:]):
        result[f"raw_over_{name}"] = median_ratio(times[0], t)
        result[f"compressed_over_{name}"] = median_ratio(times[1], t)
    result["rounds"] = pairs
    return result


BASELINE_WORKLOADS = ["tiny", "shipped", "python", "many", "shipped.zst", "python.zst"]


def measure_pinned_baseline(files, pairs, env, tmpdir):
    """Pinned to one core, each launcher against the same tree packed by the baseline's
    onefile (an older build): what the new code costs where no second core helps."""
    if "baseline" not in files:
        return {"skipped": "no baseline build was given (bench/run --baseline DIR)"}
    taskset = shutil.which("taskset")
    result = {}
    for workload in BASELINE_WORKLOADS:
        if workload.startswith("python") and files["python.skipped"]:
            continue
        rounds = pairs * TINY_ROUND_FACTOR if workload == "tiny" else pairs
        args = workload_args(workload.split(".")[0])
        ours, theirs = alternate([[taskset, "-c", "0", files[f"{workload}.run"]] + args,
                                  [taskset, "-c", "0", files[f"base.{workload}.run"]] + args], rounds, env, tmpdir)
        result[workload] = ratio_figures(ours, theirs, "launcher", "baseline", rounds)
    return result


def measure_setting(label, tmpdir, home, files, pairs, onefile, cache_only):
    print(f"bench: measuring with TMPDIR={tmpdir} and HOME={home} ({label})", file=sys.stderr, flush=True)
    # Every run has the bench's own HOME and CACHE_DIR, on the file system of TMPDIR:
    # none touches the user's cache.
    env = dict(os.environ, TMPDIR=tmpdir, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    result = {"tmpdir": tmpdir, "home": home}
    if not cache_only:
        result.update(measure_launchers(tmpdir, files, pairs, onefile, env))
    result["cache"] = measure_cache(files, pairs, env, tmpdir, home)
    return result


TARGETS = [
    # result key, measure, target as shown, test of the ratio
    ("shipped_floor", "launcher / floor, shipped", "≤ 1.10", lambda v: v <= 1.10),
    ("tiny_floor", "launcher / floor, tiny", "≤ 1.10", lambda v: v <= 1.10),
    ("many_floor", "launcher / floor, many (10,000 files)", "≤ 1.10", lambda v: v <= 1.10),
    ("shipped_tar", "launcher / tar, shipped", "≤ 0.60", lambda v: v <= 0.60),
]


def verdict(passed):
    return "–" if passed is None else ("PASS" if all(passed) else "MISS")


def format_launcher_rows(settings, size):
    """Returns the table rows but those of the cache: (measure, one text per setting,
    target, verdict)."""
    rows = []
    labels = list(settings)

    def row(measure, texts, target, passed):
        rows.append((measure, texts, target, verdict(passed)))

    for key, measure, target, test in TARGETS:
        entries = [settings[label][key] for label in labels]
        texts = []
        for e in entries:
            other = "tar" if "tar_ms" in e else "floor"
            q = e["quartiles"]
            texts.append(f"{e['ratio']:.3f} [{q[0]:.2f}–{q[1]:.2f}] "
                         f"({e['launcher_ms']:.2f} / {e[other + '_ms']:.2f} ms)")
        row(measure, texts, target, [test(e["ratio"]) for e in entries])
    for key, workload in [("shipped_floor", "shipped"), ("many_floor", "many")]:
        entries = [settings[label][key] for label in labels]
        row(f"launcher / chunked floor (the fixed design's own floor), {workload}",
            [f"{e['chunked_ratio']:.3f} [{e['chunked_quartiles'][0]:.2f}–{e['chunked_quartiles'][1]:.2f}] "
             f"({e['launcher_ms']:.2f} / {e['chunked_floor_ms']:.2f} ms)" for e in entries], "–", None)
    entries = [settings[label]["tiny_direct"] for label in labels]
    row("launcher − direct, tiny (ms); floor − direct beside it",
        [f"{e['launcher_added_ms']:.3f}; floor {e['floor_added_ms']:.3f} (direct {e['direct_ms']:.3f})"
         for e in entries], "–", None)
    row("packed file, empty payload (bytes); stripped beside it",
        [f"{size['packed_bytes']:,}; stripped {size['stripped_bytes']:,}"] + [""] * (len(labels) - 1),
        "≤ 65,536", [size["packed_bytes"] <= 64 * KIB])
    row("packed file, empty payload (bytes), with the threads of parallel unpacking",
        [f"{size['packed_bytes']:,}"] + [""] * (len(labels) - 1), "≤ 73,728", [size["packed_bytes"] <= 72 * KIB])
    entries = [settings[label]["memory"] for label in labels]
    row("launcher VmRSS while the child runs, shipped",
        [f"{e['vmrss_kib'] / 1024:.2f} MiB ({e['vmrss_kib']:,} KiB)" for e in entries], "≤ 4 MiB",
        [e["vmrss_kib"] <= 4 * KIB for e in entries])
    row("launcher VmHWM (peak), shipped",
        [f"{e['vmhwm_kib'] / 1024:.2f} MiB ({e['vmhwm_kib']:,} KiB)" for e in entries], "–", None)
    entries = [settings[label]["pack"] for label in labels]
    row("onefile pack, shipped / cp of a file of its size",
        [f"{e['ratio']:.3f} [{e['quartiles'][0]:.2f}–{e['quartiles'][1]:.2f}] "
         f"({e['pack_ms']:.1f} / {e['cp_file_ms']:.1f} ms; cp -r of the tree {e['cp_tree_ms']:.1f} ms)"
         for e in entries], "≤ 1.50", [e["ratio"] <= 1.50 for e in entries])
    entries = [settings[label].get("needs") for label in labels]
    if entries[0] is None:
        row("onefile needs, python / cp -r of the tree", ["skipped: no python3"] + [""] * (len(labels) - 1),
            "≤ 1.00", None)
    else:
        row("onefile needs, python / cp -r of the tree",
            [f"{e['ratio']:.3f} [{e['quartiles'][0]:.2f}–{e['quartiles'][1]:.2f}] "
             f"({e['needs_ms']:.1f} / {e['cp_tree_ms']:.1f} ms)" for e in entries], "≤ 1.00",
            [e["ratio"] <= 1.00 for e in entries])
    for workload in ["shipped", "python"]:
        entries = [settings[label]["compressed"].get(workload) for label in labels]
        if entries[0] is None:
            row(f"compressed, {workload}", ["skipped: no python3"] + [""] * (len(labels) - 1), "–", None)
            continue
        e = entries[0]
        row(f"compressed packed file / tar piped to zstd -{COMPRESSION_LEVEL}, {workload} (bytes)",
            [f"{e['size_ratio']:.4f} ({e['packed_bytes']:,} / {e['tar_zst_bytes']:,}; raw {e['raw_bytes']:,})"]
            + [""] * (len(labels) - 1), "≤ 1.03", [e["size_ratio"] <= 1.03])
        row(f"compressed / raw, {workload}, all cores",
            [f"{e['raw_ratio']:.3f} [{e['raw_quartiles'][0]:.2f}–{e['raw_quartiles'][1]:.2f}] "
             f"({e['compressed_ms']:.1f} / {e['raw_ms']:.1f} ms)" for e in entries], "≤ 1.25",
            [e["raw_ratio"] <= 1.25 for e in entries])
        row(f"compressed / (zstd -d piped to tar -x, run, rm -rf), {workload}",
            [f"{e['zstd_tar_ratio']:.3f} [{e['zstd_tar_quartiles'][0]:.2f}–{e['zstd_tar_quartiles'][1]:.2f}] "
             f"({e['compressed_ms']:.1f} / {e['zstd_tar_ms']:.1f} ms)" for e in entries], "≤ 0.50",
            [e["zstd_tar_ratio"] <= 0.50 for e in entries])
        row(f"compressed / raw, {workload}, pinned to one core",
            [f"{e['pinned_ratio']:.3f} [{e['pinned_quartiles'][0]:.2f}–{e['pinned_quartiles'][1]:.2f}] "
             f"({e['pinned_compressed_ms']:.1f} / {e['pinned_raw_ms']:.1f} ms)" for e in entries], "≤ 1.80",
            [e["pinned_ratio"] <= 1.80 for e in entries])
        if "pack_ms" in e:
            row(f"onefile pack --compress, {workload} (ms)",
                [f"{x['pack_ms']:.0f}" for x in entries], "≤ 1,500", [x["pack_ms"] <= 1500 for x in entries])
    entries = [settings[label]["compressed"]["memory"] for label in labels]
    row("compressed launcher VmRSS while the child runs, shipped",
        [f"{e['vmrss_kib'] / 1024:.2f} MiB; peak {e['vmhwm_kib'] / 1024:.2f} MiB" for e in entries], "≤ 4 MiB",
        [e["vmrss_kib"] <= 4 * KIB for e in entries])
    entries = [settings[label]["linearity"] for label in labels]
    row("many: 10,000 files / (10 × 1,000 files); floor's beside it",
        [f"{e['ratio']:.3f} [{e['quartiles'][0]:.2f}–{e['quartiles'][1]:.2f}] "
         f"({e['many_ms']:.1f} / 10 × {e['many_1k_ms']:.2f} ms); floor {e['floor_ratio']:.3f}"
         for e in entries], "≤ 1.30", [e["ratio"] <= 1.30 for e in entries])
    rows.extend(format_parallel_rows(settings))
    rows.extend(format_reclaim_rows(settings))
    return rows


def ratio_text(ratio, quartiles, a_ms, b_ms, digits=2):
    return f"{ratio:.3f} [{quartiles[0]:.2f}–{quartiles[1]:.2f}] ({a_ms:.{digits}f} / {b_ms:.{digits}f} ms)"


def skipped_row(measure, why, columns, target):
    return (measure, [f"skipped: {why}"] + [""] * (columns - 1), target, "–")


# Workload, the target of launcher / single-threaded floor.
PARALLEL_FLOOR_TARGETS = [("shipped", 0.45), ("python", 0.45), ("many", 0.40)]


def format_parallel_rows(settings):
    """The rows of unpacking and removing on all cores: against both floors, pinned to
    one core against the baseline, compressed, python against its peers, huge, and the
    memory of every workload."""
    rows = []
    labels = list(settings)
    first = settings[labels[0]]

    def row(measure, texts, target, passed):
        rows.append((measure, texts, target, verdict(passed)))

    for workload, limit in PARALLEL_FLOOR_TARGETS:
        key = f"{workload}_floor"
        if key not in first:
            rows.append(skipped_row(f"launcher / single-threaded floor, {workload}, all cores", "no python3",
                                    len(labels), f"≤ {limit:.2f}"))
            continue
        entries = [settings[label][key] for label in labels]
        row(f"launcher / single-threaded floor, {workload}, all cores",
            [ratio_text(e["ratio"], e["quartiles"], e["launcher_ms"], e["floor_ms"]) for e in entries],
            f"≤ {limit:.2f}", [e["ratio"] <= limit for e in entries])
        row(f"launcher / threaded floor, {workload}, all cores",
            [ratio_text(e["threaded_ratio"], e["threaded_quartiles"], e["launcher_ms"], e["threaded_floor_ms"])
             for e in entries], "≤ 1.10", [e["threaded_ratio"] <= 1.10 for e in entries])
        row(f"threaded floor / single-threaded floor, {workload}",
            [ratio_text(e["threaded_over_floor"], e["threaded_over_floor_quartiles"], e["threaded_floor_ms"],
                        e["floor_ms"]) for e in entries], "–", None)

    pinned = first["pinned_baseline"]
    if "skipped" in pinned:
        rows.append(skipped_row("launcher / baseline launcher, pinned to one core (taskset -c 0)",
                                pinned["skipped"], len(labels), "≤ 1.05"))
    else:
        for workload in pinned:
            entries = [settings[label]["pinned_baseline"][workload] for label in labels]
            name = workload.replace(".zst", " compressed")
            row(f"launcher / baseline launcher, {name}, pinned to one core",
                [ratio_text(e["ratio"], e["quartiles"], e["launcher_ms"], e["baseline_ms"]) for e in entries],
                "≤ 1.05", [e["ratio"] <= 1.05 for e in entries])

    for workload in ["shipped", "python"]:
        entries = [settings[label]["compressed"].get(workload) for label in labels]
        if entries[0] is None:
            rows.append(skipped_row(f"compressed / raw, {workload}, all cores (parallel unpacking)",
                                    "no python3", len(labels), "≤ 1.10"))
            continue
        row(f"compressed / raw, {workload}, all cores (parallel unpacking)",
            [ratio_text(e["raw_ratio"], e["raw_quartiles"], e["compressed_ms"], e["raw_ms"], 1) for e in entries],
            "≤ 1.10", [e["raw_ratio"] <= 1.10 for e in entries])
    entries = [settings[label]["compressed"].get("python") for label in labels]
    if entries[0] is not None:
        row("compressed / (zstd -d piped to tar -x, run, rm -rf), python (parallel unpacking)",
            [ratio_text(e["zstd_tar_ratio"], e["zstd_tar_quartiles"], e["compressed_ms"], e["zstd_tar_ms"], 1)
             for e in entries], "≤ 0.35", [e["zstd_tar_ratio"] <= 0.35 for e in entries])

    peers = [settings[label]["python_peers"] for label in labels]
    if "skipped" in peers[0]:
        rows.append(skipped_row("python -c pass against its peers", peers[0]["skipped"], len(labels), "–"))
    else:
        row("python -c pass: raw, compressed; tar, zstd tar, the tree run directly (ms)",
            [f"raw {e['raw_ms']:.1f}, compressed {e['compressed_ms']:.1f}; tar {e['tar_ms']:.1f}, "
             f"zstd tar {e['zstd_tar_ms']:.1f}, direct {e['direct_ms']:.1f}" for e in peers], "–", None)
        row("python -c pass: raw / tar, compressed / zstd tar",
            [f"{e['raw_over_tar']:.3f}, {e['compressed_over_zstd_tar']:.3f}" for e in peers], "–", None)

    entries = [settings[label]["huge"] for label in labels]
    row("launcher / (tar -xf, run, rm -rf), huge (100,001 files in 1,000 directories)",
        [ratio_text(e["ratio"], e["quartiles"], e["launcher_ms"], e["tar_ms"], 0) + f", {e['rounds']} rounds"
         for e in entries], "–", None)

    for workload in first["memory_by_workload"]:
        entries = [settings[label]["memory_by_workload"][workload] for label in labels]
        row(f"launcher VmRSS while the child runs; VmHWM (peak), {workload}",
            [f"{e['vmrss_kib'] / 1024:.2f} MiB; peak {e['vmhwm_kib'] / 1024:.2f} MiB" for e in entries],
            "≤ 4 MiB", [e["vmrss_kib"] <= 4 * KIB for e in entries])
        if "baseline" in entries[0]:
            limit = first["pool_threads"]
            row(f"launcher VmHWM − baseline launcher's, {workload} (MiB)",
                [f"{(e['vmhwm_kib'] - e['baseline']['vmhwm_kib']) / 1024:+.2f} "
                 f"({e['vmhwm_kib'] / 1024:.2f} − {e['baseline']['vmhwm_kib'] / 1024:.2f})" for e in entries],
                "–" if limit is None else f"≤ {limit} (1 per thread, {limit} threads)",
                None if limit is None else [e["vmhwm_kib"] - e["baseline"]["vmhwm_kib"] <= limit * KIB
                                            for e in entries])
    return rows


def format_reclaim_rows(settings):
    """The rows of the reclaiming of dead runs' directories."""
    rows = []
    labels = list(settings)
    first = settings[labels[0]]["reclaim"]

    def row(measure, texts, target, passed):
        rows.append((measure, texts, target, verdict(passed)))

    crowd_text = (f"{UNRELATED_FILES + UNRELATED_DIRECTORIES:,} unrelated entries and {DEAD_RUNS} dead runs' "
                  "directories")
    for workload in ["tiny", "shipped"]:
        entries = [settings[label]["reclaim"][workload] for label in labels]
        row(f"launcher, TMPDIR with {crowd_text} / empty TMPDIR, {workload}; dead directories reclaimed per run",
            [ratio_text(e["ratio"], e["quartiles"], e["crowded_ms"], e["empty_ms"]) +
             f"; {e['reclaimed_per_run']:g}" for e in entries], "≤ 1.02", [e["ratio"] <= 1.02 for e in entries])
        if "baseline" in entries[0]:
            looks = "looks too" if first["baseline_looks"] else "does not look"
            which = "--no-look launcher" if first["other_launcher"] == "no-look" else "baseline launcher"
            row(f"{which} ({looks}), the same crowded TMPDIR / empty TMPDIR, {workload}",
                [ratio_text(e["baseline"]["ratio"], e["baseline"]["quartiles"], e["baseline"]["crowded_ms"],
                            e["baseline"]["empty_ms"]) + f"; {e['baseline']['reclaimed_per_run']:g}"
                 for e in entries], "–", None)
        else:
            rows.append(skipped_row(f"baseline launcher, the same crowded TMPDIR / empty TMPDIR, {workload}",
                                    "no baseline build was given (bench/run --baseline DIR)", len(labels), "–"))
    entries = [settings[label]["reclaim"]["waiting_child"] for label in labels]
    row(f"reclaiming {DEAD_RUNS} dead runs' shipped trees (killed with SIGKILL), child waiting: runs needed "
        f"(cap {first['cap']} a run); ms per run's share, per directory",
        [f"{e['runs']} runs; " + ", ".join(f"{r['ms']:.0f}" for r in e["per_run"]) +
         f" ms; {e['per_directory_ms']:.1f} ms per directory" for e in entries], "–", None)
    entries = [settings[label]["reclaim"]["quick_child"] for label in labels]
    row(f"reclaiming {DEAD_RUNS} dead runs' shipped trees, shipped runs (child ends at once): runs needed",
        [f"{e['runs']} runs ({e['mean_run_ms']:.1f} ms each)" + (f", {e['left']} left" if e["left"] else "")
         for e in entries], "–", None)
    return rows


def format_cache_rows(settings):
    """Returns the table rows of the launchers packed with --cache."""
    rows = []
    labels = list(settings)

    def ratio_row(key, measure, a, b, target, limit):
        entries = [settings[label]["cache"][key] for label in labels]
        if "skipped" in entries[0]:
            rows.append((measure, [f"skipped: {entries[0]['skipped']}"] + [""] * (len(labels) - 1), target, "–"))
            return
        rows.append((measure, [f"{e['ratio']:.3f} [{e['quartiles'][0]:.2f}–{e['quartiles'][1]:.2f}] "
                               f"({e[a + '_ms']:.2f} / {e[b + '_ms']:.2f} ms)" for e in entries],
                     target, verdict([e["ratio"] <= limit for e in entries])))

    ratio_row("warm", "warm run (--cache) / its kept copy's main run directly, python -c pass",
              "warm", "direct", "≤ 1.15", 1.15)
    ratio_row("warm_compressed", "warm run (--compress --cache) / its kept copy's main run directly, python -c pass",
              "warm", "direct", "≤ 1.15", 1.15)
    ratio_row("cold", "cold run (--cache, no copy yet) / run without --cache, python -c pass",
              "cold", "uncached", "≤ 1.10", 1.10)
    entries = [settings[label]["cache"]["check"] for label in labels]
    rows.append(("check of a kept copy: warm check-1k − warm check-0 (ms per 1,000 entries)",
                 [f"{e['per_1k_ms']:.3f} [{e['quartiles'][0]:.3f}–{e['quartiles'][1]:.3f}] "
                  f"({e['check_1k_ms']:.3f} − {e['check_0_ms']:.3f} ms)" for e in entries],
                 "≤ 1 ms", verdict([e["per_1k_ms"] <= 1.0 for e in entries])))
    ratio_row("other_packer", "warm run (--cache) / the other packer's warm run, python -c pass",
              "ours", "theirs", "≤ 0.80", 0.80)
    return rows


def print_table(machine, settings, rows):
    labels = list(settings)
    print(f"onefile benchmark, {machine['date']}: {machine['cores']} cores ({machine['cpu']}), "
          f"Linux {machine['kernel']}, commit {machine['commit']}"
          + (f", baseline {machine['baseline_build']} (commit {machine['baseline_commit']})"
             if machine["baseline_build"] else "")
          + (f", no-look build {machine['no_look_build']}" if machine["no_look_build"] else "") + "; "
          f"{machine['pairs']} rounds per figure ({machine['pairs'] * TINY_ROUND_FACTOR} for tiny and the check) "
          f"after {WARMUP_ROUNDS} warm-up rounds, medians; page cache warm. "
          f"Ratios are medians of per-round ratios, [first–third quartile]. Load average (1, 5, 15 min) "
          f"{machine['load_average_before']} at the start, {machine['load_average_after']} at the end.")
    print()
    header = ["measure"] + [f"TMPDIR {label} ({settings[label]['tmpdir']})" for label in labels] + ["target", "result"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for measure, texts, target, outcome in rows:
        print("| " + " | ".join([measure] + texts + [target, outcome]) + " |")
    if "shipped_floor" in settings[labels[0]]:
        print()
        print("floor: bench/floor.c, the least work for the same job (one write(2) per file straight "
              "from the mapped blob, modes given at creation). Chunked floor: the same with the "
              "launcher's fixed design (32 KiB chunks through a copy buffer, fstat + fchmod per "
              "executable file). tar: GNU tar -xf of the same tree into mktemp -d, run, rm -rf. "
              "Threaded floor: bench/floor_threaded.c, the same job on a pool of worker threads. "
              "Baseline: the same trees packed by the onefile of the build given by --baseline. "
              "Crowded TMPDIR: empty files and directories beside dead runs' directories of the tiny "
              "tree (planted: the unpack form, mode 01700, no lock held), planted again, untimed, "
              "behind each run that reclaimed some. Dead shipped trees: made by SIGKILL of launchers "
              "whose child waits.")
    print()
    print("--cache: HOME and XDG_CACHE_HOME name a directory of the bench's beside TMPDIR "
          f"({', '.join(settings[label]['home'] for label in labels)}). Warm: after a first run made the "
          "copy; direct: the copy's main program started without the launcher. Cold: the cache "
          f"root ({CACHE_ROOT_NAME}) removed, untimed, before every run; against the same tree packed "
          "without --cache, which unpacks into TMPDIR and removes what it made. Check: "
          "check-1k and check-0 differ only by 1,000 entries; the median of the per-round "
          "differences of their warm runs. The other packer's command comes from "
          f"{OTHER_PACKER_VARIABLE}.")


def user_cache_state():
    """The user's own cache root and its entries, None when it is absent (or when there
    is no CACHE_DIR): the bench leaves it as it was."""
    cache_dir = cache_dir_of(os.environ)
    if cache_dir is None:
        return None, None
    root = os.path.join(cache_dir, CACHE_ROOT_NAME)
    try:
        return root, sorted(os.listdir(root))
    except FileNotFoundError:
        return root, None


def sources_commit(repo):
    """The short commit of the sources in repo, marked when src differs from it."""
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, check=False).stdout.strip() or "unknown"
    # A launcher built from sources that differ from the commit is marked as such.
    if subprocess.run(["git", "-C", repo, "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                      capture_output=True, text=True, check=False).stdout.strip():
        commit += " with uncommitted changes to src"
    return commit


def build_sources(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                return line.split("=", 1)[1].strip()
    raise BenchError(f"{build}/CMakeCache.txt names no source directory")


def machine_facts(pairs, repo, baseline, no_look, load_before):
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "cores": os.cpu_count(), "cpu": cpu, "kernel": platform.release(), "commit": sources_commit(repo),
            "baseline_build": baseline, "no_look_build": no_look,
            "baseline_commit": None if baseline is None else sources_commit(build_sources(baseline)),
            "pairs": pairs, "warmup_rounds": WARMUP_ROUNDS,
            # The machine is shared: the load of the other users' work, at the start and the end.
            "load_average_before": [round(x, 2) for x in load_before],
            "load_average_after": [round(x, 2) for x in os.getloadavg()]}


def file_digest(paths):
    digest = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def check_shipped_blob(path):
    """The shipped blob must have exactly the shipped build's length field."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(size - 8)
        length = int.from_bytes(f.read(8), "little")
    if length != workloads.SHIPPED_BLOB_LENGTH or size != length + 8:
        raise BenchError(f"{path}: trailing length {length}, expected {workloads.SHIPPED_BLOB_LENGTH}")


def prepare(work, onefile, programs, baseline, no_look, repo):
    """Generates the trees when the generator or the programs changed, then packs every
    launcher, blob and tar afresh (the runtime may have changed since the last run)."""
    stamp_path = os.path.join(work, "trees.stamp")
    stamp = file_digest([workloads.__file__] + [programs[name] for name in PAYLOAD_PROGRAMS])
    trees = os.path.join(work, "trees")
    try:
        with open(stamp_path) as f:
            current = f.read() == stamp
    except OSError:
        current = False
    if not current:
        print("bench: generating the workloads", file=sys.stderr, flush=True)
        if os.path.exists(stamp_path):
            os.unlink(stamp_path)
        workloads.generate(work, programs)
        with open(stamp_path, "w") as f:
            f.write(stamp)

    print("bench: packing", file=sys.stderr, flush=True)
    files = {"floor": programs["floor"], "floor_threaded": programs["floor_threaded"],
             "reclaim_cap": reclaim_cap(repo), "pool_threads": pool_threads(repo)}
    packed = os.path.join(work, "packed")
    os.makedirs(packed, exist_ok=True)
    for name in ["shipped", "shipped-sleep", "tiny", "tiny-sleep", "many", "many-sleep", "many-1k", "huge",
                 "huge-sleep"]:
        tree = os.path.join(trees, name)
        files[f"{name}.tree"] = tree
        for command, suffix in [("pack", "run"), ("blob", "blob")]:
            out = os.path.join(packed, f"{name}.{suffix}")
            subprocess.run([onefile, command, "--main", workloads.MAIN_NAME, "-o", out, tree], check=True)
            files[f"{name}.{suffix}"] = out
    check_shipped_blob(files["shipped.blob"])
    files["tiny.direct"] = os.path.join(trees, "tiny", workloads.MAIN_NAME)
    for name in ["shipped", "huge"]:
        files[f"{name}.tar"] = os.path.join(packed, f"{name}.tar")
        subprocess.run(["tar", "--sort=name", "-cf", files[f"{name}.tar"], "-C", files[f"{name}.tree"], "."],
                       check=True)

    # The real application is made from the machine's own Python every time.
    python_tree = os.path.join(trees, "python")
    skipped = workloads.make_python(python_tree)
    if skipped:
        print(f"bench: the python workload is skipped: {skipped}", file=sys.stderr, flush=True)
    files["python.skipped"] = skipped
    for name in ["shipped", "shipped-sleep"] + ([] if skipped else ["python"]):
        tree = os.path.join(trees, name)
        files[f"{name}.tree"] = tree
        if name == "python":
            for command, suffix in [("pack", "run"), ("blob", "blob")]:
                files[f"python.{suffix}"] = os.path.join(packed, f"python.{suffix}")
                subprocess.run([onefile, command, "--main", workloads.MAIN_NAME, "-o", files[f"python.{suffix}"],
                                tree], check=True)
            files["python.tar"] = os.path.join(packed, "python.tar")
            subprocess.run(["tar", "--sort=name", "-cf", files["python.tar"], "-C", tree, "."], check=True)
        out = os.path.join(packed, f"{name}.zst.run")
        subprocess.run([onefile, "pack", f"--compress={COMPRESSION_LEVEL}", "--main", workloads.MAIN_NAME,
                        "-o", out, tree], check=True)
        files[f"{name}.zst.run"] = out
        if name != "shipped-sleep":
            tar_zst = os.path.join(packed, f"{name}.tar.zst")
            with open(tar_zst, "wb") as f:
                tar = subprocess.Popen(["tar", "--sort=name", "-cf", "-", "-C", tree, "."], stdout=subprocess.PIPE)
                subprocess.run(["zstd", "-q", f"-{COMPRESSION_LEVEL}", "-c"], stdin=tar.stdout, stdout=f, check=True)
                tar.stdout.close()
                if tar.wait() != 0:
                    raise BenchError(f"tar of {tree} failed")
            files[f"{name}.tar.zst"] = tar_zst
    cached = [("check-1k", "check-1k", []), ("check-0", "check-0", [])]
    if not skipped:
        cached += [("python", "python", []), ("python.zst", "python", [f"--compress={COMPRESSION_LEVEL}"])]
    for name, tree, options in cached:
        out = os.path.join(packed, f"{name}.cache.run")
        subprocess.run([onefile, "pack", "--cache"] + options + ["--main", workloads.MAIN_NAME, "-o", out,
                                                                os.path.join(trees, tree)], check=True)
        files[f"{name}.cache.run"] = out

    if baseline is not None:
        files["baseline"] = baseline
        for name in BASELINE_WORKLOADS + [f"{w}-sleep" for w in SLEEPING_WORKLOADS]:
            tree_name, _, kind = name.partition(".")
            if tree_name == "python" and skipped:
                continue
            out = os.path.join(packed, f"base.{name}.run")
            options = [f"--compress={COMPRESSION_LEVEL}"] if kind == "zst" else []
            subprocess.run([baseline, "pack"] + options + ["--main", workloads.MAIN_NAME, "-o", out,
                                                           os.path.join(trees, tree_name)], check=True)
            files[f"base.{name}.run"] = out
    # The launcher of a build that does not look for dead runs' directories.
    if no_look is not None:
        for name in ["tiny", "shipped", "tiny-sleep"]:
            out = os.path.join(packed, f"nolook.{name}.run")
            subprocess.run([no_look, "pack", "--main", workloads.MAIN_NAME, "-o", out, os.path.join(trees, name)],
                           check=True)
            files[f"nolook.{name}.run"] = out
        files["nolook"] = no_look

    empty_blob = os.path.join(packed, "empty.blob")
    with open(empty_blob, "wb") as f:
        f.write(b"QVX\0" + (4).to_bytes(8, "little"))
    empty_run = os.path.join(packed, "empty.run")
    # build refuses a blob with no entry to run; this launcher is only measured, never run.
    subprocess.run([onefile, "build", "--no-check", "-o", empty_run, empty_blob], check=True)
    stripped = os.path.join(packed, "empty.stripped")
    subprocess.run(["strip", "-o", stripped, empty_run], check=True)
    size = {"packed_bytes": os.path.getsize(empty_run), "stripped_bytes": os.path.getsize(stripped)}
    return files, size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--onefile", required=True)
    parser.add_argument("--programs", required=True, help="directory of the compiled bench programs")
    parser.add_argument("--pairs", type=int, default=21)
    parser.add_argument("--disk-tmpdir", required=True)
    parser.add_argument("--tmpfs-tmpdir", required=True)
    parser.add_argument("--disk-home", required=True, help="HOME of the runs with the disk TMPDIR")
    parser.add_argument("--tmpfs-home", required=True, help="HOME of the runs with the tmpfs TMPDIR")
    parser.add_argument("--cache-only", action="store_true",
                        help="measure the launchers packed with --cache alone; write no results")
    parser.add_argument("--build", required=True, help="the build directory, which holds the stub builds")
    parser.add_argument("--results", required=True)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--baseline", help="another Release build directory, whose onefile packs the baseline")
    parser.add_argument("--no-look", help="a Release build directory of a launcher that reclaims nothing")
    args = parser.parse_args()
    if args.pairs < 10:
        parser.error("--pairs must be at least 10")

    os.umask(0o022)
    load_before = os.getloadavg()
    baseline_onefile = None if args.baseline is None else os.path.join(args.baseline, "bin", "onefile")
    programs = {name: os.path.join(args.programs, name) for name in ["floor", "floor_threaded"] + PAYLOAD_PROGRAMS}
    user_cache_before = user_cache_state()
    try:
        no_look_onefile = None if args.no_look is None else os.path.join(args.no_look, "bin", "onefile")
        files, size = prepare(args.work, args.onefile, programs, baseline_onefile, no_look_onefile, args.repo)
        settings = {}
        for label, tmpdir, home in [("disk", args.disk_tmpdir, args.disk_home),
                                    ("tmpfs", args.tmpfs_tmpdir, args.tmpfs_home)]:
            for directory in [tmpdir, home]:
                os.makedirs(directory, mode=0o700, exist_ok=True)
            expect_empty(tmpdir)
            settings[label] = measure_setting(label, tmpdir, home, files, args.pairs, args.onefile, args.cache_only)
        emulated = {} if args.cache_only else targets.run_emulated(
            args.work, args.onefile, os.path.join(args.programs, "exit0-aarch64"), args.tmpfs_tmpdir,
            args.tmpfs_home, os.environ)
        user_cache_after = user_cache_state()
        if user_cache_after != user_cache_before:
            raise BenchError(f"the user's cache root changed during the run (or another program's run changed "
                             f"it meanwhile): {user_cache_before} before, {user_cache_after} after")
    except (BenchError, RuntimeError, subprocess.CalledProcessError) as error:
        print(f"bench: error: {error}", file=sys.stderr)
        return 1

    machine = machine_facts(args.pairs, args.repo, args.baseline, args.no_look, load_before)
    rows = ([] if args.cache_only else format_launcher_rows(settings, size)) + format_cache_rows(settings)
    print_table(machine, settings, rows)
    if args.cache_only:
        return 0
    sizes = targets.stub_sizes(args.build)
    targets.print_tables(sizes, emulated)
    with open(args.results, "w") as f:
        json.dump({"machine": machine, "empty_payload_launcher": size, "settings": settings,
                   "stub_bytes": sizes, "aarch64_under_qemu": emulated,
                   "user_cache_root": {"path": user_cache_before[0], "entries": user_cache_before[1],
                                       "unchanged": True},
                   "table": [{"measure": m, "values": dict(zip(settings, t)), "target": target,
                              "result": outcome} for m, t, target, outcome in rows]},
                  f, indent=2, ensure_ascii=False)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
