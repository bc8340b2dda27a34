#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A per-user install, "cmake --install BUILD --prefix ~/.local": the programs in ~/.local/bin, the
# user unit in ~/.local/share/systemd/user (where the user's systemd looks, not lib/systemd/user),
# naming the installed program, and the completions in ~/.local/share/bash-completion/completions.
# Usage: user_install_test.sh BUILD_DIR CMAKE_COMMAND
set -euo pipefail
build="$1"
cmake_command="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
mkdir -p "$HOME"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
"$cmake_command" --install "$build" --prefix "$HOME/.local" >/dev/null
unit="$HOME/.local/share/systemd/user/mervik.service"
[[ -f "$unit" ]] || fail "no unit at $unit; installed: $(cd "$HOME/.local" && find . -type f | sort | tr '\n' ' ')"
[[ ! -e "$HOME/.local/lib/systemd" ]] || fail "a unit under ~/.local/lib/systemd, where systemd does not look"
grep -qx "ExecStart=@$HOME/.local/bin/mervik %E/mervik/mervik" "$unit" || fail "the unit starts: $(grep ExecStart= "$unit")"
for file in bin/mervik bin/xmervik share/bash-completion/completions/mervik share/bash-completion/completions/xmervik; do
    [[ -f "$HOME/.local/$file" ]] || fail "no $file"
done
echo "1 passed, 0 failed"
