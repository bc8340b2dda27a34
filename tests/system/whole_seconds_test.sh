#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The other-writer cases of the fault suite on a file system whose times have no sub-second part:
# an ext4 made with 128-byte inodes in an image, loop-mounted. There the file's times cannot tell a
# change within the second, and the rewrite reads the file again against the digest of its copy.
# Needs root (the mount) and mkfs.ext4; skips (exit 77) without them, with the reason.
# Usage: whole_seconds_test.sh FAULT_TESTS
set -euo pipefail
fault_tests="$1"
skipped=77
if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: needs root to loop-mount an image; run as root (CI does)"
    exit "$skipped"
fi
if ! command -v mkfs.ext4 >/dev/null; then
    echo "skipped: needs mkfs.ext4 (Debian e2fsprogs; CI installs it)"
    exit "$skipped"
fi
scratch="$(mktemp -d)"
cleanup() {
    mountpoint -q "$scratch/mnt" && umount "$scratch/mnt"
    rm -rf "$scratch"
}
trap cleanup EXIT
truncate -s 512M "$scratch/image"
mkfs.ext4 -q -F -I 128 "$scratch/image" 2>/dev/null
mkdir "$scratch/mnt"
if ! mount -o loop "$scratch/image" "$scratch/mnt" 2>"$scratch/mount.err"; then
    echo "skipped: the image cannot be loop-mounted here: $(cat "$scratch/mount.err")"
    exit "$skipped"
fi
chmod 0755 "$scratch/mnt"
touch "$scratch/mnt/probe"
if [[ "$(stat -c %y "$scratch/mnt/probe")" != *.000000000* ]]; then
    echo "FAIL: the file system keeps sub-second times: $(stat -c %y "$scratch/mnt/probe")"
    exit 1
fi
rm "$scratch/mnt/probe"
MERVIK_TEST_ROOT="$scratch/mnt" "$fault_tests" --gtest_filter='OtherWriters.*:Concurrency.*'
