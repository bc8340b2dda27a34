#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The bash completion of both programs: each word typed so far (COMP_WORDS, COMP_CWORD) and what
# the completion offers for the last one, in a scratch directory with known files.
# Usage: completion_test.sh SOURCE_DIR
set -euo pipefail
export LC_ALL=C
source_dir="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
touch sig.txt mervik.CFG work.CFG
source "$source_dir/dist/completion/xmervik"
source "$source_dir/dist/completion/mervik"
failures=0
# Offers the completion of the words for the program's function and compares the sorted result.
expect() {
    local function="$1" expected="$2"
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    local got
    got="$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')"
    if [[ "$got" != "$expected" ]]; then
        echo "FAIL: ${COMP_WORDS[*]}: offered \"$got\", expected \"$expected\""
        failures=$((failures + 1))
    fi
}
expect _xmervik '--help --version ' xmervik --
expect _xmervik '--help --version -V -h ' xmervik -
expect _xmervik 'sig.txt ' xmervik s
expect _xmervik ' ' xmervik sig.txt ''
expect _mervik '--check ' mervik --ch
expect _mervik '--check --help --once --version ' mervik --
expect _mervik 'mervik.CFG ' mervik --check m
expect _mervik 'work.CFG ' mervik --once w
expect _mervik ' ' mervik --help ''
expect _mervik ' ' mervik --check work.CFG ''
complete -p xmervik mervik >/dev/null || { echo "FAIL: the programs have no completion"; failures=$((failures + 1)); }
((failures == 0)) && echo "every completion as expected"
exit $((failures != 0))
