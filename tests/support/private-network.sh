#!/bin/sh
# usage: private-network.sh <test program> [arguments]
# Runs the program in a new, unnamed network namespace with only loopback up. Root makes the
# namespace directly; anyone else makes it inside a user namespace of their own (which the
# kernel refuses in a chroot, where the tests may well run as root).
set -e
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
exec unshare --map-root-user --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
