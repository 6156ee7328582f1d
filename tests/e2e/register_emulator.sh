#!/bin/sh
# Registers qemu-user for the programs of the machine $1 (aarch64) in binfmt_misc, so that
# the kernel starts them under the emulator: with Debian's registration line from
# qemu-user-static, whose flags are F (the emulator is opened now, so that it starts
# programs inside mount namespaces and chroots too), O (execute-only programs) and P
# (argument 0 stays the program's own). Mounts binfmt_misc first when needed. Leaves an
# existing registration as it is. When it cannot register (not root, no qemu-user-static),
# it says why and succeeds: the emulated tests then skip, naming the missing entry.
set -u
arch=$1
entry=/proc/sys/fs/binfmt_misc/qemu-$arch
line=/usr/lib/binfmt.d/qemu-$arch.conf

if [ -e "$entry" ]; then
    echo "register_emulator: $entry: $(head -n 1 "$entry")"
    exit 0
fi
if [ ! -r "$line" ]; then
    echo "register_emulator: $line is missing: install qemu-user-static (tools/install-deps --test)"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "register_emulator: not root, so qemu-$arch cannot be registered in binfmt_misc"
    exit 0
fi
if [ ! -e /proc/sys/fs/binfmt_misc/register ] &&
    ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc; then
    echo "register_emulator: binfmt_misc cannot be mounted at /proc/sys/fs/binfmt_misc"
    exit 0
fi
if ! cat "$line" >/proc/sys/fs/binfmt_misc/register; then
    echo "register_emulator: the kernel refused the registration in $line"
    exit 0
fi
echo "register_emulator: registered $(cat "$line")"
