#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tools/check-licence against the tree as it is (it must pass) and against scratch trees of one
# file each, outside any git checkout as an unpacked source package is: a source file without the
# licence line must be refused, naming the file; one with it, a data file without it, and any file
# in a build directory (a CMake build directory anywhere in the tree, what the package build writes
# under debian/) must pass. Usage: check_licence_test.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
check="$source_dir/tools/check-licence"
scratch="$(mktemp -d /tmp/check-licence-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
failures=0

if ! output="$("$check" "$source_dir" 2>&1)"; then
    echo "FAIL: the tree itself: $output"
    failures=$((failures + 1))
fi

# outcome | file | its text (printf format)
cases=(
    'refused|common/new.cpp|#include <cstring>\n'
    'refused|CMakeLists.txt|project(x)\n'
    'refused|tools/new-script|#!/bin/sh\necho\n'
    'refused|man/new.8|.Dd January 1, 2026\n'
    'refused|common/late.h|// one\n// two\n// three\n// SPDX-License-Identifier: ISC\n'
    'kept|common/new.cpp|// SPDX-License-Identifier: ISC\n#include <cstring>\n'
    'kept|tools/new-script|#!/bin/sh\n# SPDX-License-Identifier: ISC\necho\n'
    'kept|man/new.8|.\\" SPDX-License-Identifier: ISC\n.Dd January 1, 2026\n'
    'refused|debian/rules|#!/usr/bin/make -f\n'
    'kept|tests/data/new.in|a fixture holds no licence line\n'
    'kept|obj-x86_64-linux-gnu/CMakeFiles/Makefile.cmake|# generated\n'
    'kept|out/clang/tests/CTestTestfile.cmake|# generated\n'
    'kept|debian/.debhelper/mervik/dbgsym-root/DEBIAN/postinst|#!/bin/sh\n'
    'kept|debian/tmp/usr/bin/script|#!/bin/sh\n'
    'kept|debian/mervik/usr/bin/script|#!/bin/sh\n'
)
for row in "${cases[@]}"; do
    IFS='|' read -r outcome file text <<<"$row"
    tree="$scratch/tree"
    rm -rf "$tree"
    mkdir -p "$tree/$(dirname "$file")" "$tree/obj-x86_64-linux-gnu" "$tree/out/clang"
    touch "$tree/obj-x86_64-linux-gnu/CMakeCache.txt" "$tree/out/clang/CMakeCache.txt"
    printf "$text" >"$tree/$file"
    if output="$("$check" "$tree" 2>&1)"; then result=kept; else result=refused; fi
    if [[ "$result" != "$outcome" ]] || { [[ "$outcome" == refused ]] && ! grep -qF "$file" <<<"$output"; }; then
        echo "FAIL: $file ($text): $result, expected $outcome: $output"
        failures=$((failures + 1))
    fi
done
((failures == 0))
