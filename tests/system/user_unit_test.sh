#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The installed systemd user units in a real user manager. mervik.service: started, it keeps a
# signature file current and its status names the files' state; a target made read-only while it
# runs shows in the status and on the daemon's standard error; stopped, it leaves the service
# inactive and the file whole; started with a target it leaves alone, it is healthy and its status
# shows no failure; without its configuration file, or on a broken one, the start fails, the
# check's output names the file and the reason, and the status shows the check's exit status.
# mervik-once.timer: it starts mervik-once.service, which rewrites the file once; a file left alone
# is no failure of that service, a broken configuration is. It all runs in a
# private mount namespace: a tmpfs on /run/systemd with an empty "system" directory lets
# "systemd --user" start on a machine not booted with systemd, a tmpfs on /usr/local takes the
# install, and HOME, XDG_RUNTIME_DIR and an XDG_CONFIG_HOME other than ~/.config (so that the
# unit's %E shows) point into a scratch directory. Nothing of it is seen outside the namespace.
# Needs root (for the namespace) and systemd, and a user manager that starts; skips (exit 77)
# without them, with the reason.
# Usage: user_unit_test.sh BUILD_DIR CMAKE_COMMAND
set -euo pipefail
build="$1"
cmake_command="$2"
skipped=77
manager=/lib/systemd/systemd

if [[ "${3:-}" != inside ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "skipped: needs root for a private mount namespace"
        exit $skipped
    fi
    if [[ ! -x "$manager" ]] || ! command -v systemctl >/dev/null; then
        echo "skipped: systemd is not installed"
        exit $skipped
    fi
    # A plain chroot, whose root is no mount point, or a sandbox that refuses namespaces cannot
    # give the private one the test runs in.
    if ! refusal="$(unshare --mount --propagation private true 2>&1)"; then
        echo "skipped: no private mount namespace here: $refusal"
        exit $skipped
    fi
    exec unshare --mount --propagation private bash "$0" "$build" "$cmake_command" inside
fi

fail() {
    # What the manager says of the service, for the reason of a failure.
    systemctl --user status mervik.service --no-pager -l >&2 2>/dev/null || true
    systemctl --user show mervik.service -p ExecMainCode -p ExecMainStatus -p Result -p ExecMainExitTimestamp >&2 2>/dev/null || true
    cat "$scratch/stderr.log" "$scratch/manager.log" >&2 2>/dev/null || true
    echo "FAIL: $*" >&2
    exit 1
}

mount -t tmpfs -o mode=755 tmpfs /run/systemd
mkdir /run/systemd/system
mount -t tmpfs -o mode=755 tmpfs /usr/local
"$cmake_command" --install "$build" --prefix /usr/local >/dev/null

scratch="$(mktemp -d /tmp/user-unit-XXXXXX)"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/settings"
unset DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME
mkdir -p "$HOME" "$XDG_CONFIG_HOME/mervik" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The manager gets control groups of its own: two runs of this test at once (on a shared machine)
# would otherwise make the same ones for their services, and each manager would stop the other's.
own_groups=()
mapfile -t memberships </proc/self/cgroup  # read whole before the first move changes it
for membership in "${memberships[@]}"; do
    IFS=: read -r _ controllers path <<<"$membership"
    case "$controllers" in
        name=systemd) hierarchy=/sys/fs/cgroup/systemd ;;
        "") hierarchy=/sys/fs/cgroup/unified; [[ -d "$hierarchy" ]] || hierarchy=/sys/fs/cgroup ;;
        *) continue ;;
    esac
    group="$hierarchy${path%/}/mervik-user-unit-$$"
    mkdir "$group" 2>/dev/null || continue
    if { echo $$ >"$group/cgroup.procs"; } 2>/dev/null; then
        own_groups+=("$group")
    else
        rmdir "$group"
    fi
done
leave_groups() {
    local group
    for group in "${own_groups[@]}"; do
        { echo $$ >"${group%/*}/cgroup.procs"; } 2>/dev/null || true
        find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
}

"$manager" --user >"$scratch/manager.log" 2>&1 &
manager_pid=$!
trap 'kill "$manager_pid" 2>/dev/null; wait "$manager_pid" 2>/dev/null; leave_groups; rm -rf "$scratch"' EXIT

# Waits up to thirty seconds for a condition (a shell expression, evaluated anew each time): the
# daemon runs at idle priority, and a busy machine may keep it from the processor for seconds.
wait_for() {
    local _
    for _ in $(seq 300); do
        eval "$1" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}
# A user manager that cannot start here (no cgroup it may use, a container without the rights it
# needs) is the machine's limit, not the unit's: the test skips and says why.
if ! wait_for '[[ -S "$XDG_RUNTIME_DIR/systemd/private" ]] && systemctl --user list-units >/dev/null'; then
    echo "skipped: systemd --user does not start here: $(tail -n 3 "$scratch/manager.log" | tr '\n' ' ')"
    exit $skipped
fi
state() { systemctl --user show -P ActiveState mervik.service; }
status_text() { systemctl --user show -P StatusText mervik.service; }
# The daemon's standard error, in a file: no journal runs in the namespace.
mkdir -p "$XDG_CONFIG_HOME/systemd/user/mervik.service.d"
printf '[Service]\nStandardOutput=append:%s\nStandardError=append:%s\n' "$scratch/stdout.log" "$scratch/stderr.log" \
    >"$XDG_CONFIG_HOME/systemd/user/mervik.service.d/output.conf"

# The target is named relative to the home directory, the unit's working directory.
printf 'Jane Doe\r\nUp for ever\r\n' >"$HOME/signature.txt"
cat >"$XDG_CONFIG_HOME/mervik/mervik.CFG" <<'EOF'
MESSAGETEXT=Up for %u days %2u:%2u:%2u hours
ID-STRING=Up for
UPDATEINTERVAL=1
OFFSETINDAYS=0
signature.txt
EOF
message() { sed -n 's/\r$//; /^Up for [0-9]/p' "$HOME/signature.txt"; }

systemctl --user daemon-reload
systemctl --user start mervik.service || fail "start: $(systemctl --user status mervik.service)"
wait_for '[[ -n "$(message)" ]]' ||
    fail "the daemon did not write its message: $(cat -A "$HOME/signature.txt"); $(systemctl --user status mervik.service)"
first="$(message)"
wait_for '[[ "$(message)" != "$first" ]]' || fail "the daemon did not update its message"
[[ "$(state)" == active ]] || fail "the service is $(state) while it runs"
# The check read the same configuration and found the target rewritable.
status="$(systemctl --user status mervik.service 2>&1 || true)"
grep -qE "ExecStartPre=.*--check.* \(code=exited, status=0/SUCCESS\)" <<<"$status" ||
    fail "the check did not accept the valid configuration: $status"
wait_for '[[ "$(status_text)" == "1 file: 1 current" ]]' || fail "the status text is \"$(status_text)\""

# The hardened unit: the daemon runs under systemd's sandbox and its own confinement, and
# systemd-analyze gives at most the exposure measured when the sandbox was set (5.1 here and in an
# ordinary user's manager, whose namespaces it counts though that manager skips them; 9.8 without
# the sandbox).
pid="$(systemctl --user show -P MainPID mervik.service)"
grep -qx $'NoNewPrivs:\t1' "/proc/$pid/status" && grep -qx $'Seccomp:\t2' "/proc/$pid/status" ||
    fail "the daemon runs without its confinement: $(grep -E 'NoNewPrivs|Seccomp' "/proc/$pid/status")"
exposure="$(systemd-analyze --user security mervik.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for mervik.service: \([0-9.]*\).*/\1/p')"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 5.1) }' || fail "the exposure is \"$exposure\", above 5.1"
# Each filter directive in force: the calls kept are allowed, those of the groups and the single
# calls taken away are not. The one-shot unit has the daemon's sandbox, without the calls of the
# idle priority that only the daemon's worker takes (its exposure measured 5.0 when it was set).
refused_by_both="chown setuid setresuid setgroups sched_setaffinity setrlimit shmget pipe2 keyctl io_setup
    io_uring_setup mlock timer_create setitimer capset kcmp name_to_handle_at personality setfsuid setfsgid"
check_filter() {
    local unit="$1" kept="$2" refused="$3" filter call
    filter=" $(systemctl --user show -P SystemCallFilter "$unit") "
    for call in $kept; do
        [[ "$filter" == *" $call "* ]] || fail "the filter of $unit refuses $call, which the daemon makes"
    done
    for call in $refused; do
        [[ "$filter" != *" $call "* ]] || fail "the filter of $unit allows $call"
    done
}
check_filter mervik.service "fchown sched_setscheduler ioprio_set landlock_restrict_self seccomp" "$refused_by_both"
check_filter mervik-once.service "fchown landlock_restrict_self seccomp" "$refused_by_both sched_setscheduler ioprio_set"
once_exposure="$(systemd-analyze --user security mervik-once.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for mervik-once.service: \([0-9.]*\).*/\1/p')"
awk -v e="$once_exposure" 'BEGIN { exit !(e != "" && e + 0 <= 5.0) }' || fail "the once unit's exposure is \"$once_exposure\", above 5.0"
# The namespaces, in root's user manager: a network and a host name of its own, mounts of its own,
# with other processes hidden in /proc and the control groups read-only.
[[ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]] || fail "PrivateNetwork= not in force"
[[ "$(readlink "/proc/$pid/ns/uts")" != "$(readlink /proc/self/ns/uts)" ]] || fail "ProtectHostname= not in force"
[[ "$(readlink "/proc/$pid/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ]] || fail "PrivateMounts= not in force"
grep -qE ' /proc .*hidepid=(invisible|2)' "/proc/$pid/mountinfo" || fail "ProtectProc=invisible not in force"
grep -qE ' /sys/fs/cgroup ro,' "/proc/$pid/mountinfo" || fail "ProtectControlGroups= not in force: $(grep ' /sys/fs/cgroup ' "/proc/$pid/mountinfo")"

# Made read-only while the daemon runs: the status and standard error say so, once.
chmod 444 "$HOME/signature.txt"
wait_for '[[ "$(status_text)" == "1 file: 0 current, 1 left alone: signature.txt: not writable" ]]' ||
    fail "a read-only target: the status text is \"$(status_text)\""
sleep 1.5
chmod 644 "$HOME/signature.txt"
wait_for '[[ "$(status_text)" == "1 file: 1 current" ]]' || fail "writable again: the status text is \"$(status_text)\""
expected=$'mervik: signature.txt: left alone: not writable\nmervik: signature.txt: rewritten again'
[[ "$(cat "$scratch/stderr.log")" == "$expected" ]] || fail "standard error holds: $(cat -A "$scratch/stderr.log")"

systemctl --user stop mervik.service
[[ "$(state)" == inactive ]] || fail "the service is $(state) after stop, not inactive"
[[ "$(head -n 1 "$HOME/signature.txt")" == $'Jane Doe\r' && $(wc -l <"$HOME/signature.txt") -eq 2 &&
    -n "$(message)" ]] || fail "after stop the file holds: $(cat -A "$HOME/signature.txt")"
[[ ! -e "$HOME/signature.\$\$\$" ]] || fail "a temporary file remains after stop"

# Started with its one target left alone: a healthy service, whose check found the file it would
# leave (exit status 1) and wrote so, and whose status shows no failure.
chmod 444 "$HOME/signature.txt"
: >"$scratch/stdout.log"
systemctl --user start mervik.service || fail "the start with a read-only target failed"
wait_for '[[ "$(status_text)" == "1 file: 0 current, 1 left alone: signature.txt: not writable" ]]' ||
    fail "started with a read-only target: the status text is \"$(status_text)\""
status="$(systemctl --user status mervik.service 2>&1 || true)"
grep -qE "ExecStartPre=.*--check.* \(code=exited, status=0/SUCCESS\)" <<<"$status" && ! grep -q FAILURE <<<"$status" ||
    fail "a healthy service with a file left alone shows a failure: $status"
grep -qx "signature.txt: left alone: not writable" "$scratch/stdout.log" ||
    fail "the check's findings are not in the service's output: $(cat "$scratch/stdout.log")"
systemctl --user stop mervik.service
chmod 644 "$HOME/signature.txt"

# Without its configuration file the start fails, and the check's line in the service's output
# (the journal, which its status shows) names the file to create.
mv "$XDG_CONFIG_HOME/mervik/mervik.CFG" "$scratch/mervik.CFG"
: >"$scratch/stdout.log"
if systemctl --user start mervik.service 2>/dev/null; then fail "the start without a configuration succeeded"; fi
wait_for '[[ "$(state)" == failed ]]' || fail "without a configuration the service is $(state), not failed"
grep -qx "$XDG_CONFIG_HOME/mervik/mervik.CFG: no such file or directory" "$scratch/stdout.log" ||
    fail "without a configuration the check's output holds: $(cat "$scratch/stdout.log")"
systemctl --user reset-failed mervik.service
mv "$scratch/mervik.CFG" "$XDG_CONFIG_HOME/mervik/mervik.CFG"

# A configuration without OFFSETINDAYS: the check reports it (exit status 2) and stops the start,
# so the service fails with the reason in its output, and the file is not touched.
sed -i '/^OFFSETINDAYS/d' "$XDG_CONFIG_HOME/mervik/mervik.CFG"
before="$(cat "$HOME/signature.txt")"
: >"$scratch/stdout.log"
if systemctl --user start mervik.service 2>/dev/null; then fail "the start on a broken configuration succeeded"; fi
wait_for '[[ "$(state)" == failed ]]' || fail "on a broken configuration the service is $(state), not failed"
grep -qx "$XDG_CONFIG_HOME/mervik/mervik.CFG: no OFFSETINDAYS line" "$scratch/stdout.log" ||
    fail "the check's output holds: $(cat "$scratch/stdout.log")"
status="$(systemctl --user status mervik.service 2>&1 || true)"
grep -qE "ExecStartPre=.*--check.* \(code=exited, status=2[/)]" <<<"$status" ||
    fail "the status does not show the check's exit status 2: $status"
[[ "$(cat "$HOME/signature.txt")" == "$before" ]] || fail "the broken configuration changed the file"
systemctl --user reset-failed mervik.service

# The timer instead of the daemon: it starts mervik-once.service, here also a second after the
# timer starts, not only a minute after the manager does and every five minutes after a run; each
# run rewrites the file once and ends.
once_state() { systemctl --user show -P "$1" mervik-once.service; }
mkdir -p "$XDG_CONFIG_HOME/systemd/user/mervik-once.service.d" "$XDG_CONFIG_HOME/systemd/user/mervik-once.timer.d"
printf '[Timer]\nOnActiveSec=1s\nAccuracySec=1ms\n' >"$XDG_CONFIG_HOME/systemd/user/mervik-once.timer.d/soon.conf"
printf '[Service]\nStandardError=append:%s\n' "$scratch/once.log" >"$XDG_CONFIG_HOME/systemd/user/mervik-once.service.d/stderr.conf"
systemctl --user daemon-reload
printf 'OFFSETINDAYS=1000\n' >>"$XDG_CONFIG_HOME/mervik/mervik.CFG"
systemctl --user start mervik-once.timer || fail "the timer does not start: $(systemctl --user status mervik-once.timer 2>&1)"
wait_for '[[ "$(message)" == "Up for 10"* ]]' ||
    fail "the timer's service did not rewrite the file: $(cat -A "$HOME/signature.txt"); $(systemctl --user status mervik-once.timer mervik-once.service 2>&1)"
wait_for '[[ "$(once_state ActiveState)" == inactive ]]' || fail "the once service is $(once_state ActiveState) after its run"
[[ "$(once_state Result)" == success && "$(once_state ExecMainStatus)" == 0 ]] ||
    fail "the once service ended with $(once_state Result), exit status $(once_state ExecMainStatus)"
[[ "$(systemctl --user show -P ActiveState mervik-once.timer)" == active ]] || fail "the timer does not wait for its next run"
# The shipped schedule is in force beside the test's: a minute after the manager, five minutes
# after each run.
schedule="$(systemctl --user show -p TimersMonotonic mervik-once.timer)"
grep -qF "{ OnStartupUSec=1min ; next_elapse=" <<<"$schedule" && grep -qF "{ OnUnitActiveUSec=5min ; next_elapse=" <<<"$schedule" ||
    fail "the timer's schedule is: $schedule"
systemctl --user stop mervik-once.timer

# A file left alone is no failure of the once service: the reason is in its output.
chmod 444 "$HOME/signature.txt"
: >"$scratch/once.log"
systemctl --user start mervik-once.service || fail "the once service fails for a file left alone"
[[ "$(once_state Result)" == success ]] || fail "with a read-only file the once service ended with $(once_state Result)"
grep -qx "mervik: signature.txt: left alone: not writable" "$scratch/once.log" || fail "the once service's output holds: $(cat "$scratch/once.log")"
chmod 644 "$HOME/signature.txt"

# A broken configuration fails it, with the reason in its output.
sed -i '/^OFFSETINDAYS/d' "$XDG_CONFIG_HOME/mervik/mervik.CFG"
before="$(cat "$HOME/signature.txt")"
: >"$scratch/once.log"
if systemctl --user start mervik-once.service 2>/dev/null; then fail "the once service succeeded on a broken configuration"; fi
[[ "$(once_state Result)" == exit-code && "$(once_state ExecMainStatus)" == 2 ]] ||
    fail "on a broken configuration the once service ended with $(once_state Result), exit status $(once_state ExecMainStatus)"
grep -qx "mervik: $XDG_CONFIG_HOME/mervik/mervik.CFG: no OFFSETINDAYS line" "$scratch/once.log" ||
    fail "the once service's output holds: $(cat "$scratch/once.log")"
[[ "$(cat "$HOME/signature.txt")" == "$before" ]] || fail "the broken configuration changed the file"
echo "1 passed, 0 failed"
