#!/bin/sh
# Runs every case of the test programs given, each in a process of its own,
# on a host where the group "vandrel" exists, as the README tells
# administrators to set it up: in a private mount namespace whose /etc/group
# is the host's with that group added. The host's own group database is never
# changed. Exits 77 (skipped, with what was refused) where no such namespace
# can be had.
set -u

skip() {
    echo "skipped: $*"
    exit 77
}

if [ -z "${VDLSDK_GROUP_FILE:-}" ]; then
    command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
    unshare --mount --propagation private true 2>/dev/null ||
        skip "a private mount namespace (unshare --mount refused for $(id -un))"
    dir=$(mktemp -d) || exit 1
    trap 'rm -rf "$dir"' EXIT
    if getent group vandrel >/dev/null 2>&1; then
        cp /etc/group "$dir/group"
    else
        gid=4321
        while getent group "$gid" >/dev/null 2>&1; do
            gid=$((gid + 1))
        done
        { cat /etc/group; echo "vandrel:x:$gid:"; } >"$dir/group"
    fi
    chmod 0644 "$dir/group"
    VDLSDK_GROUP_FILE="$dir/group" unshare --mount --propagation private -- sh "$0" "$@"
    exit $?
fi

mount --bind "$VDLSDK_GROUP_FILE" /etc/group 2>/dev/null ||
    skip "a group file of the test's own (mount --bind over /etc/group refused for $(id -un))"
getent group vandrel >/dev/null || { echo "the group vandrel is missing in the namespace"; exit 1; }
echo "with the group: $(getent group vandrel)"

log=$(mktemp) || exit 1
failed=0
ran=0
for program in "$@"; do
    cases=$("$program" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
    for case in $cases; do
        ran=$((ran + 1))
        if ! "$program" --gtest_filter="$case" >"$log" 2>&1; then
            failed=$((failed + 1))
            echo "FAILED: $case"
            cat "$log"
        fi
    done
done
rm -f "$log"
echo "$ran cases, $failed failed"
[ "$failed" -eq 0 ]
