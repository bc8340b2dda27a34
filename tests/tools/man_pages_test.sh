#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The installed manual pages read the same under both formatters a reader may have: Debian's man
# (groff) and mandoc. Each page, as the install makes it, is rendered by `groff -mandoc -Tutf8` and
# by `mandoc -Tutf8`; the test fails on any warning of either (and of `mandoc -T lint`), on a
# difference in the words, whitespace and line breaks aside, on a quotation opened inside another
# (a list of Ql macros on one line nests them), and unless every page carries the same date.
# groff's hyphenation is switched off for the comparison, so that a word broken at a line end
# reads as one word.
# Needs groff and mandoc; skips (exit 77) without them.
# Usage: man_pages_test.sh BUILD_DIR CMAKE_COMMAND
set -euo pipefail
export LC_ALL=C.UTF-8
build="$1"
cmake_command="$2"
. "$(dirname "$0")/staged_install.sh"
require_tools "groff-base, mandoc" groff mandoc
stage_install "$build" "$cmake_command"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# The text as a reader sees it: overstriking (bold, underline) removed, the formatters' different
# dashes and hyphens made one, non-breaking spaces made spaces.
plain() { sed -E 's/.\x08//g; s/‐|–|—|−/-/g; s/\xc2\xa0/ /g'; }
# The words of the body, one a line: the header line (where groff names the section "BSD General
# Commands Manual", mandoc "General Commands Manual") and the footer line are left out.
words() { sed '/./,$!d' | sed '1d' | tac | sed '/./,$!d' | sed '1d' | tac | tr -s ' \n' '\n\n'; }

dates=()
pages=("$prefix"/share/man/man*/*.gz)
((${#pages[@]} == 4)) || fail "expected four installed pages, found: ${pages[*]##*/}"
for compressed in "${pages[@]}"; do
    name="${compressed##*/}"
    name="${name%.gz}"
    page="$scratch/$name"
    gzip -dc "$compressed" >"$page"

    { printf '.hla none\n'; cat "$page"; } | groff -mandoc -Tutf8 -ww 2>"$scratch/groff.err" | plain >"$scratch/groff.txt"
    mandoc -Tutf8 -W warning "$page" 2>"$scratch/mandoc.err" | plain >"$scratch/mandoc.txt" || true
    mandoc -T lint -W warning "$page" >>"$scratch/mandoc.err" 2>&1 || true
    [[ ! -s "$scratch/groff.err" ]] || fail "$name: groff warns: $(cat "$scratch/groff.err")"
    [[ ! -s "$scratch/mandoc.err" ]] || fail "$name: mandoc warns: $(cat "$scratch/mandoc.err")"

    if ! difference="$(diff <(words <"$scratch/groff.txt") <(words <"$scratch/mandoc.txt"))"; then
        fail "$name: the words differ (< groff, > mandoc):"$'\n'"$difference"
    fi
    for renderer in groff mandoc; do
        # Quotation marks alternate, opening and closing: a mark opened twice in a row is a nesting.
        nested="$(grep -o -e '‘' -e '’' "$scratch/$renderer.txt" | uniq -c | awk '$1 > 1 { print; exit }')"
        [[ -z "$nested" ]] || fail "$name: a quotation opens inside another under $renderer: $(grep -n '‘[^’]*‘' "$scratch/$renderer.txt" | head -n 3)"
        footer="$(sed '/./!d' "$scratch/$renderer.txt" | tail -n 1)"
        dates+=("$(grep -oE '[A-Z][a-z]+ [0-9]{1,2}, [0-9]{4}' <<<"$footer" || echo "no date in \"$footer\"")")
    done
done
[[ $(printf '%s\n' "${dates[@]}" | sort -u | wc -l) -eq 1 ]] ||
    fail "the pages carry different dates: $(printf '%s\n' "${dates[@]}" | sort | uniq -c | tr -s ' \n' ' ')"

if ((failures > 0)); then
    echo "0 passed, 1 failed"
    exit 1
fi
echo "1 passed, 0 failed"
