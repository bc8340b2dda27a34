# SPDX-License-Identifier: ISC
# Sourced by the tests of the installed pages and examples (bash, set -euo pipefail):
#   require_tools "PACKAGES" TOOL...   skips the test (exit 77) unless every tool is on PATH
#   stage_install BUILD_DIR CMAKE      installs the build into $scratch/stage with the prefix
#                                      /usr/local, so that the pages name the paths of an install
#                                      from source; sets $scratch (removed at exit) and $prefix
# The install rewrites the build directory's manifest; the one of the user's own install is kept.
# A test adds what it must undo at exit to the function at_exit, which runs before the cleanup.

require_tools() {
    local packages="$1" tool
    shift
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "skipped: $tool is not installed (Debian $packages; tools/install-packages --build installs them)"
            exit 77
        fi
    done
}

at_exit() { :; }

stage_install() {
    local build="$1" cmake_command="$2"
    scratch="$(mktemp -d)"
    staged_manifest="$build/install_manifest.txt"
    if [[ -e "$staged_manifest" ]]; then cp -p "$staged_manifest" "$scratch/manifest"; fi
    trap 'at_exit; if [[ -e "$scratch/manifest" ]]; then cp -p "$scratch/manifest" "$staged_manifest"; else rm -f "$staged_manifest"; fi; rm -rf "$scratch"' EXIT
    DESTDIR="$scratch/stage" "$cmake_command" --install "$build" --prefix /usr/local >/dev/null
    prefix="$scratch/stage/usr/local"
}
