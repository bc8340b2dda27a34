#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tools/check-layers against the tree as it is (it must pass) and against scratch copies of the
# wings, each with one include planted in one file: one against the direction of the wings must
# fail, naming the file; one along it must pass. Usage: check_layers_test.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
check="$source_dir/tools/check-layers"
scratch="$(mktemp -d /tmp/check-layers-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
failures=0

if ! output="$("$check" "$source_dir" 2>&1)"; then
    echo "FAIL: the tree itself: $output"
    failures=$((failures + 1))
fi

# outcome | file to plant the include in | the include
cases=(
    'refused|common/text.cpp|#include "daemon/config.h"'
    'refused|common/line_file.h|#include "stamper/expand.h"'
    'refused|platform/files_linux.cpp|#include "common/text.h"'
    'refused|stamper/expand.cpp|#include "daemon/cycle.h"'
    'refused|daemon/config.cpp|#include <unistd.h>'
    'refused|common/rewrite.cpp|#include <sys/stat.h>'
    'kept|daemon/cycle.cpp|#include "common/uptime.h"'
    'kept|common/text.cpp|#include <cstring>'
    'kept|platform/clock_linux.cpp|#include <linux/kd.h>'
)
for row in "${cases[@]}"; do
    outcome="${row%%|*}"
    row="${row#*|}"
    file="${row%%|*}"
    planted="${row#*|}"
    copy="$scratch/tree"
    rm -rf "$copy"
    mkdir -p "$copy/tools"
    cp -r "$source_dir"/{platform,common,daemon,stamper} "$copy/"
    cp "$check" "$copy/tools/"
    printf '%s\n' "$planted" >>"$copy/$file"
    if output="$("$copy/tools/check-layers" 2>&1)"; then
        if [[ "$outcome" == refused ]]; then
            echo "FAIL: $file with $planted passed"
            failures=$((failures + 1))
        fi
    elif [[ "$outcome" == kept ]]; then
        echo "FAIL: $file with $planted was refused: $output"
        failures=$((failures + 1))
    elif [[ "$output" != *"$file:"* ]]; then
        echo "FAIL: $file with $planted: the report does not name the file: $output"
        failures=$((failures + 1))
    fi
done

((failures == 0))
