#!/bin/sh
# Runs a command inside a private network namespace (in a user namespace of
# its own, so no root is needed) whose loopback drops PERCENT % of all
# packets at random, through nftables. Exits 77, which the test suite counts
# as skipped, where user namespaces or nftables are not available.
#
# Usage: lossy_netns.sh PERCENT COMMAND [ARGS...]
if [ "$#" -lt 2 ] || ! [ "$1" -ge 0 ] 2>/dev/null || [ "$1" -gt 100 ]; then
    echo "usage: lossy_netns.sh PERCENT(0-100) COMMAND [ARGS...]" >&2
    exit 2
fi
percent=$1
shift
NFT=/usr/sbin/nft
if [ ! -x "$NFT" ]; then
    echo "lossy_netns: $NFT not found (package nftables); skipped"
    exit 77
fi
if ! unshare -rn true 2>/dev/null; then
    echo "lossy_netns: user namespaces are off here (unshare -rn failed); skipped"
    exit 77
fi
export LOSSY_PERCENT="$percent" LOSSY_NFT="$NFT"
exec unshare -rn sh -c '
    ip link set lo up || exit 3
    "$LOSSY_NFT" add table inet loss || exit 3
    "$LOSSY_NFT" "add chain inet loss out { type filter hook output priority 0; }" || exit 3
    "$LOSSY_NFT" add rule inet loss out numgen random mod 100 "<" "$LOSSY_PERCENT" drop || exit 3
    echo "lossy_netns: $LOSSY_PERCENT % of packets dropped on loopback"
    exec "$@"' lossy_netns "$@"
