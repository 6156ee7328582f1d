"""The benchmark's application trees, generated deterministically (fixed seeds, fixed
layout), so that every machine measures the same bytes.

- shipped: 170 executable regular files, 58,103,778 data bytes, none empty; the first a
  20,089,785-byte program that exits 0 at once (a small program padded: the kernel
  loads only its segments), 53 more at the top level, 116 in 40 directories up to five
  levels deep; ASCII names of at most 70 bytes, 5,106 name bytes in all, so the blob is
  58,110,588 bytes up to its trailing length. shipped-sleep is the same tree with a
  first file that waits until its standard input ends.
- tiny: one small executable (16 KiB) that exits 0.
- many: 10,000 files of 1 to 8 KiB in 500 directories; many-1k: 1,000 files in 50.
- check-1k: a main program like many's and 1,000 more files of 1 to 8 KiB in 50
  directories; check-0: the same main program alone. Packed with --cache, their warm
  runs differ by the check of 1,000 entries of a kept copy.

- python: a real application, made at benchmark time from the Python interpreter that
  `python3` names on the machine: the interpreter as bin/python, the shared libraries it
  loads but the C library and the dynamic loader (as the file-checker example does),
  and the standard library without tests, caches, site-packages and build files; the
  first file is an entry script that runs the interpreter from the tree. It is skipped
  where there is no python3.
"""

import json
import os
import random
import shutil
import subprocess

SHIPPED_FILES = 170
SHIPPED_DATA_BYTES = 58_103_778
SHIPPED_MAIN_BYTES = 20_089_785
SHIPPED_TOP_LEVEL = 54  # the main program and 53 libraries and extension modules
SHIPPED_NAME_BYTES = 5_106
SHIPPED_BLOB_LENGTH = 58_110_588
MAX_NAME_BYTES = 70
TINY_BYTES = 16_384
CHECK_ENTRIES = 1_000  # the entries of check-1k besides its main program
HUGE_FILES = 100_001
HUGE_DIRECTORIES = 1_000
MAIN_NAME = "main"

# 40 directories, at most five levels deep; every one holds at least one file.
SHIPPED_DIRECTORIES = [
    "etc", "etc/defaults", "etc/profiles", "etc/profiles/strict",
    "lib", "lib/plugins",
    "locale", "locale/de", "locale/fr", "locale/ja",
    "rules", "rules/common", "rules/common/style", "rules/common/security",
    "rules/common/security/injection", "rules/common/security/injection/sql",
    "rules/common/security/crypto", "rules/lang", "rules/lang/c", "rules/lang/c/memory",
    "rules/lang/c/memory/bounds", "rules/lang/go", "rules/lang/java", "rules/lang/java/web",
    "rules/lang/js", "rules/lang/js/browser", "rules/lang/js/browser/dom",
    "rules/lang/rust", "rules/lang/python", "rules/lang/ruby",
    "share", "share/images", "share/images/icons", "share/scripts",
    "templates", "templates/html", "templates/html/report", "templates/html/report/parts",
    "templates/json", "templates/yaml",
]
DATA_SUFFIXES = [".yaml", ".json", ".html", ".js", ".css", ".png", ".txt", ".toml", ".py"]
SYLLABLES = ["ka", "lo", "mi", "ren", "tu", "vas", "qe", "dor", "pli", "zan", "ob", "fen",
             "gri", "hal", "sut", "wem", "yor", "cid", "bex", "nau"]


def pseudo_word(rng, length):
    text = ""
    while len(text) < length:
        text += rng.choice(SYLLABLES)
    return text[:length]


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, 0o755)


def padded_program(program, size, rng):
    with open(program, "rb") as f:
        code = f.read()
    if len(code) > size:
        raise SystemExit(f"bench: {program} ({len(code)} bytes) does not fit in {size} bytes")
    return code + rng.randbytes(size - len(code))


def shipped_layout():
    """Returns (names, sizes) of the shipped tree; names[0] is the main program."""
    rng = random.Random(58_103_778)
    # The 53 top-level libraries carry most of the bytes; the 113 data files and 3
    # libraries below the directories the rest.
    top = [int(rng.lognormvariate(13.0, 1.0)) + 4096 for _ in range(SHIPPED_TOP_LEVEL - 1)]
    below = [int(rng.lognormvariate(9.5, 1.4)) + 200 for _ in range(SHIPPED_FILES - SHIPPED_TOP_LEVEL)]
    below_libraries = {5, 47, 90}
    for i in below_libraries:
        below[i] = int(rng.lognormvariate(12.5, 0.5)) + 4096
    rest = SHIPPED_DATA_BYTES - SHIPPED_MAIN_BYTES
    scale = rest / (sum(top) + sum(below))
    sizes = [max(1, int(s * scale)) for s in top + below]
    sizes[sizes.index(max(sizes))] += rest - sum(sizes)

    # Every directory gets one file, the other 76 go to random directories.
    homes = list(SHIPPED_DIRECTORIES) + [rng.choice(SHIPPED_DIRECTORIES)
                                        for _ in range(SHIPPED_FILES - SHIPPED_TOP_LEVEL - 40)]
    rng.shuffle(homes)
    stems = [rng.randint(4, 14) for _ in range(SHIPPED_FILES - 1)]

    def build_names():
        result = [MAIN_NAME]
        for i in range(SHIPPED_TOP_LEVEL - 1):
            stem = pseudo_word(random.Random(i), stems[i])
            result.append(f"lib{stem}.so.{i % 7 + 1}" if i % 3 else f"_{stem}.so")
        for j in range(SHIPPED_FILES - SHIPPED_TOP_LEVEL):
            k = SHIPPED_TOP_LEVEL - 1 + j
            stem = pseudo_word(random.Random(1000 + j), stems[k])
            if j in below_libraries:
                result.append(f"{homes[j]}/lib{stem}.so")
            else:
                result.append(f"{homes[j]}/{stem}{DATA_SUFFIXES[j % len(DATA_SUFFIXES)]}")
        return result

    names = build_names()
    # The stems are lengthened or shortened one byte at a time, round robin, until the
    # names add up to the shipped blob's name bytes.
    step = 0
    while sum(len(n) for n in names) != SHIPPED_NAME_BYTES:
        k = step % len(stems)
        step += 1
        if sum(len(n) for n in names) < SHIPPED_NAME_BYTES:
            if len(names[k + 1]) < MAX_NAME_BYTES:
                stems[k] += 1
        elif stems[k] > 3:
            stems[k] -= 1
        names = build_names()
    if len(set(names)) != len(names):
        raise SystemExit("bench: the shipped layout repeats a name")
    return names, [SHIPPED_MAIN_BYTES] + sizes


def make_shipped(root, main_program):
    names, sizes = shipped_layout()
    rng = random.Random(170)
    for index, (name, size) in enumerate(zip(names, sizes)):
        data = padded_program(main_program, size, rng) if index == 0 else rng.randbytes(size)
        write_file(os.path.join(root, name), data)


def make_tiny(root, program):
    write_file(os.path.join(root, MAIN_NAME), padded_program(program, TINY_BYTES, random.Random(16)))


def make_many(root, program, top_directories, sub_directories, files):
    """files files of 1 to 8 KiB; the main program at the top, the others spread evenly
    over top_directories * (1 + sub_directories) directories."""
    rng = random.Random(files)
    directories = []
    for t in range(top_directories):
        directories.append(f"d{t:02d}")
        directories.extend(f"d{t:02d}/s{s:02d}" for s in range(sub_directories))
    write_file(os.path.join(root, MAIN_NAME), padded_program(program, rng.randint(1024, 8192), rng))
    for i in range(files - 1):
        name = f"{directories[i % len(directories)]}/f{i:05d}.dat"
        write_file(os.path.join(root, name), rng.randbytes(rng.randint(1024, 8192)))
    return len(directories)


def generate(work, programs):
    """Makes every tree below work/trees, replacing older ones."""
    trees = os.path.join(work, "trees")
    shutil.rmtree(trees, ignore_errors=True)
    make_shipped(os.path.join(trees, "shipped"), programs["exit0"])
    make_shipped(os.path.join(trees, "shipped-sleep"), programs["sleeper"])
    make_tiny(os.path.join(trees, "tiny"), programs["exit0"])
    if make_many(os.path.join(trees, "many"), programs["exit0_nolibc"], 20, 24, 10_000) != 500:
        raise SystemExit("bench: many must have 500 directories")
    if make_many(os.path.join(trees, "many-1k"), programs["exit0_nolibc"], 5, 9, 1_000) != 50:
        raise SystemExit("bench: many-1k must have 50 directories")
    if make_many(os.path.join(trees, "check-1k"), programs["exit0_nolibc"], 5, 9, CHECK_ENTRIES + 1) != 50:
        raise SystemExit("bench: check-1k must have 50 directories")
    with open(os.path.join(trees, "check-1k", MAIN_NAME), "rb") as main:
        write_file(os.path.join(trees, "check-0", MAIN_NAME), main.read())
    if make_many(os.path.join(trees, "huge"), programs["exit0_nolibc"], 40, 24, HUGE_FILES) != HUGE_DIRECTORIES:
        raise SystemExit(f"bench: huge must have {HUGE_DIRECTORIES} directories")
    for name in ["tiny", "many", "huge"]:
        make_sleeping_copy(trees, name, programs["sleeper"])
    return trees


def make_sleeping_copy(trees, name, sleeper):
    """trees/NAME-sleep: the tree NAME with the sleeper as its main program, its other
    files hard links to NAME's (which packing reads like any file)."""
    copy = os.path.join(trees, f"{name}-sleep")
    shutil.copytree(os.path.join(trees, name), copy, copy_function=os.link)
    os.unlink(os.path.join(copy, MAIN_NAME))
    shutil.copy(sleeper, os.path.join(copy, MAIN_NAME))


PYTHON_SKIPPED_DIRECTORIES = {"test", "tests", "idle_test", "__pycache__", "site-packages",
                              "dist-packages"}
PYTHON_ENTRY = """#!/bin/sh
# Runs the interpreter from the tree it was unpacked with. No bytecode is written: every
# start is the same, from the launcher and from the tree itself.
here=${0%/*}
PYTHONHOME="$here" PYTHONDONTWRITEBYTECODE=1 LD_LIBRARY_PATH="$here/lib" exec "$here/bin/python" "$@"
"""


def make_python(root):
    """Makes the python tree at root. Returns None, or why there is none."""
    python = shutil.which("python3")
    if python is None:
        return "no python3 on PATH"
    facts = subprocess.run(
        [python, "-c", "import json, os, sys, sysconfig; print(json.dumps({"
         "'executable': os.path.realpath(sys.executable), 'stdlib': sysconfig.get_paths()['stdlib'], "
         "'version': '%d.%d' % sys.version_info[:2]}))"],
        capture_output=True, text=True, check=False)
    if facts.returncode != 0:
        return f"{python} does not say where its library is: {facts.stderr.strip()}"
    facts = json.loads(facts.stdout)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy2(facts["executable"], os.path.join(root, "bin", "python"))
    libraries = os.path.join(root, "lib")
    os.makedirs(libraries)
    ldd = subprocess.run(["ldd", facts["executable"]], capture_output=True, text=True, check=False)
    for line in ldd.stdout.splitlines():
        parts = line.split()
        if "=>" in parts and len(parts) > parts.index("=>") + 1:
            name, path = parts[0], parts[parts.index("=>") + 1]
            if not (name.startswith("libc.so") or name.startswith("ld-linux")) and os.path.isfile(path):
                shutil.copy(path, os.path.join(libraries, name))
    stdlib = os.path.join(libraries, "python" + facts["version"])
    for directory, subdirectories, files in os.walk(facts["stdlib"]):
        subdirectories[:] = sorted(d for d in subdirectories
                                   if d not in PYTHON_SKIPPED_DIRECTORIES and not d.startswith("config-"))
        target = os.path.join(stdlib, os.path.relpath(directory, facts["stdlib"]))
        os.makedirs(target, exist_ok=True)
        for name in files:
            source = os.path.join(directory, name)
            if not name.endswith(".pyc") and os.path.isfile(source) and not os.path.islink(source):
                shutil.copy(source, os.path.join(target, name))
    # Directories left empty by the skipped ones cannot be carried.
    for directory, subdirectories, files in os.walk(stdlib, topdown=False):
        if not os.listdir(directory):
            os.rmdir(directory)
    entry = os.path.join(root, MAIN_NAME)
    with open(entry, "w") as f:
        f.write(PYTHON_ENTRY)
    os.chmod(entry, 0o755)
    check = subprocess.run([entry, "-c", "import json, zlib"], capture_output=True, text=True, check=False)
    if check.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        return f"the python tree does not run: {check.stderr.strip()[-300:]}"
    return None
