#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Every documented shell example runs in POSIX sh: each ```sh block of README.md, and each command
# of the installed manual pages (the lines behind a "$ " prompt, with their continuation lines, and
# the command of a crontab line, which cron hands to /bin/sh), is run by dash, Debian's sh, one
# script per block. The test fails where dash itself reports a fault in a script, in the form
# "SCRIPT: LINE: ...": a syntax error, a builtin option it lacks (exec -a), a command not found.
# The commands' own failures are theirs (an example configuration names files that do not exist
# here). The examples run in a scratch home and working directory, with the built programs on
# PATH, the installed tree's paths in place of /usr/local, and stand-ins that only note their
# arguments for the commands that would reach beyond the scratch directory (the package tools,
# sudo, cmake, systemctl, ...). As root, the examples run as the user nobody.
# Needs dash and mandoc; skips (exit 77) without them.
# Usage: shell_examples_test.sh SOURCE_DIR BUILD_DIR CMAKE_COMMAND
set -euo pipefail
export LC_ALL=C.UTF-8
source_dir="$1"
build="$2"
cmake_command="$3"
. "$(dirname "$0")/staged_install.sh"
require_tools "dash, mandoc" dash mandoc
stage_install "$build" "$cmake_command"
chmod 755 "$scratch"
# The daemons that examples start in the background end with their process group.
at_exit() { if [[ -n "${group:-}" ]]; then kill -- "-$group" 2>/dev/null || true; fi; }

# The examples' world: a home with a bin directory and the configuration directory the service
# uses, a clone's
# working directory (its examples, its build directories with the programs, tools/ as stand-ins)
# and a configuration in both places that names a file there.
home="$scratch/home"
work="$scratch/work"
stubs="$scratch/stubs"
mkdir -p "$home/.config/mervik" "$home/bin" "$work/tools" "$work/build" "$work/build-programs" "$stubs"
cp -r "$source_dir/examples" "$work/"
: >"$work/build/install_manifest.txt"
for program in xmervik mervik; do
    cp "$build/$program" "$work/build/$program"
    cp "$build/$program" "$work/build-programs/$program"
done
printf 'Jane Doe\r\n' >"$home/signature.txt"
for config in "$work/mervik.CFG" "$home/.config/mervik/mervik.CFG"; do
    printf 'MESSAGETEXT=Up for %%u days\nID-STRING=Up for\nUPDATEINTERVAL=60\nOFFSETINDAYS=0\n%s\n' "$home/signature.txt" >"$config"
done
stand_in() {
    printf '#!/bin/sh\necho "%s $*" >>"%s/stand-ins.log"\n' "${1##*/}" "$scratch" >"$1"
    chmod 755 "$1"
}
for command in sudo su apt-get dpkg dpkg-buildpackage lintian autopkgtest cmake ctest systemctl journalctl loginctl crontab; do
    stand_in "$stubs/$command"
done
for tool in "$source_dir"/tools/*; do
    stand_in "$work/tools/${tool##*/}"
done

# The examples, one file each: README's ```sh blocks, then each page's prompted commands.
examples="$scratch/examples"
mkdir "$examples"
awk -v dir="$examples" '
    /^```sh$/ { n++; file = sprintf("%s/README.md-%02d", dir, n); inside = 1; next }
    /^```/ { inside = 0; next }
    inside { print > file }
' "$source_dir/README.md"
for compressed in "$prefix"/share/man/man*/*.gz; do
    page="${compressed##*/}"
    page="${page%.gz}"
    # Rendered as a reader sees them: escapes resolved, a display's lines as they are typed.
    # A display's commands make one example; the next display begins another.
    gzip -dc "$compressed" | mandoc -T ascii | sed 's/.\x08//g' | awk -v base="$examples/$page" '
        function put(line) {
            if (!last) file = sprintf("%s-%02d", base, ++n)
            print line > file
            last = 1
        }
        /^ +\$ / { line = $0; sub(/^ +\$ /, "", line); put(line); more = /\\$/; next }
        more { line = $0; sub(/^ +/, "    ", line); put(line); more = /\\$/; next }
        /^ +\*\/[0-9]+ \* \* \* \* / { line = $0; sub(/^ +\*\/[0-9]+ \* \* \* \* /, "", line); put(line); next }
        { last = 0 }
    '
done
# The paths of an install from source are those of the staged one here, and a staging directory
# of the examples' is one in the scratch directory.
sed -i -e "s|/usr/local|$prefix|g" -e "s|/tmp/stage|$scratch/tmp-stage|g" "$examples"/*

ran=0
failures=0
if [[ $(id -u) -eq 0 ]]; then
    chown -R nobody:nogroup "$home" "$work"
    chmod 777 "$scratch"
    as_runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
    as_runner=()
fi
for example in "$examples"/*; do
    ran=$((ran + 1))
    # A process group of its own, so that a daemon an example starts ends with it.
    setsid "${as_runner[@]}" env -i HOME="$home" PATH="$stubs:$prefix/bin:/usr/bin:/bin" LC_ALL=C.UTF-8 \
        sh -c 'cd "$1" && exec dash "$2"' sh "$work" "$example" >"$scratch/out" 2>"$scratch/err" </dev/null &
    group=$!
    wait "$group" || true
    sleep 0.2
    kill -- "-$group" 2>/dev/null || true
    group=""
    if grep -E "^$example: [0-9]+: " "$scratch/err" >"$scratch/faults"; then
        echo "FAIL: ${example##*/}: dash reports:" >&2
        sed "s|^$example|  ${example##*/}|" "$scratch/faults" >&2
        echo "  in the example:" >&2
        sed 's/^/    /' "$example" >&2
        failures=$((failures + 1))
    fi
done
((ran > 0)) || { echo "FAIL: no example found" >&2; failures=1; }
echo "examples run under dash: $ran"
if ((failures > 0)); then
    echo "0 passed, 1 failed"
    exit 1
fi
echo "1 passed, 0 failed"
