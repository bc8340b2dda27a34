#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The other-writer cases and the concurrent stampers of the fault suite on a file system of the
# named kind, made for the run: tmpfs; ext4, xfs and btrfs in an image on a loop device; ext4 with
# 128-byte inodes, whose times have no sub-second part (the checks then cannot go by the times);
# overlayfs over two directories of an ext4 image. The image lives in a temporary directory and is
# unmounted and detached at the end. Needs root (the mounts) and the file system's mkfs; skips
# (exit 77) without them, with the reason.
# Usage: filesystems_test.sh KIND FAULT_TESTS    (KIND: tmpfs ext4 ext4-whole-seconds xfs btrfs overlay)
set -euo pipefail
kind="$1"
fault_tests="$2"
skipped=77
if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: needs root to mount a file system; run as root (CI does)"
    exit "$skipped"
fi
declare -A mkfs=([ext4]="mkfs.ext4 -q -F" [ext4-whole-seconds]="mkfs.ext4 -q -F -I 128" [xfs]="mkfs.xfs -q -f"
                 [btrfs]="mkfs.btrfs -q -f" [overlay]="mkfs.ext4 -q -F")
declare -A package=([ext4]=e2fsprogs [ext4-whole-seconds]=e2fsprogs [xfs]=xfsprogs [btrfs]=btrfs-progs [overlay]=e2fsprogs)
scratch="$(mktemp -d)"
cleanup() {
    for point in "$scratch/merged" "$scratch/mnt"; do
        if mountpoint -q "$point"; then umount "$point"; fi
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir "$scratch/mnt"
if [[ "$kind" == tmpfs ]]; then
    mount -t tmpfs -o size=512M tmpfs "$scratch/mnt"
else
    tool="${mkfs[$kind]%% *}"
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: needs $tool (Debian ${package[$kind]}; CI installs it)"
        exit "$skipped"
    fi
    truncate -s 1G "$scratch/image"
    ${mkfs[$kind]} "$scratch/image" >/dev/null 2>&1
    # mount -o loop detaches the loop device itself at the unmount.
    if ! mount -o loop "$scratch/image" "$scratch/mnt" 2>"$scratch/mount.err"; then
        echo "skipped: the image cannot be loop-mounted here: $(cat "$scratch/mount.err")"
        exit "$skipped"
    fi
fi
root="$scratch/mnt"
lower_files=()
if [[ "$kind" == overlay ]]; then
    mkdir "$root/lower" "$root/upper" "$root/work" "$scratch/merged"
    # Files of the lower layer, made before the mount: the daemon's and the stamper's in turn.
    mkdir -m 0777 "$root/lower/prepared"
    for i in $(seq 1 40); do
        if ((i % 2)); then
            printf 'VERSION 0\r\nthe daemon keeps this line\r\nMARK 00000 00 00 00 000\r\n' >"$root/lower/prepared/$i.txt"
        else
            printf 'VERSION 0\r\nstamp 0: UPTIMEMESSAGE, the rest of line 0\r\n' >"$root/lower/prepared/$i.txt"
        fi
    done
    mount -t overlay overlay -o "lowerdir=$root/lower,upperdir=$root/upper,workdir=$root/work" "$scratch/merged"
    root="$scratch/merged"
    lower_files=(MERVIK_TEST_LOWER_FILES="$root/prepared")
fi
chmod 0755 "$root"
touch "$root/probe"
if [[ "$kind" == ext4-whole-seconds && "$(stat -c %y "$root/probe")" != *.000000000* ]]; then
    echo "FAIL: the file system keeps sub-second times: $(stat -c %y "$root/probe")"
    exit 1
fi
rm "$root/probe"
env MERVIK_TEST_ROOT="$root" "${lower_files[@]}" "$fault_tests" --gtest_filter='OtherWriters.*:Concurrency.*'
