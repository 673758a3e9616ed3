#!/usr/bin/env bash
# Runs a command in a fresh network namespace of its own, so that tests may use
# multicast and port 5353 without any of it reaching the host's network:
# loopback up with multicast and a route for 224.0.0.0/4, plus a veth pair
# (q0, q1) with both ends inside, waited for until their link-local IPv6
# addresses have passed duplicate-address detection.
#
# Usage: in_netns.sh [--bare] COMMAND [ARGS...]
# --bare: the namespace as made, with nothing set up (loopback down, no other
# interface), for what must happen when there is no network at all.
# Exits 77 (skipped) when not run as root; a namespace that cannot be made as
# root is a failure.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "in_netns: not root, skipping" >&2
  exit 77
fi

if [ "${QUELT_IN_TEST_NETNS:-}" != "1" ]; then
  export QUELT_IN_TEST_NETNS=1
  exec unshare --net -- "$0" "$@"
fi

if [ "${1:-}" = "--bare" ]; then
  shift
  exec "$@"
fi

ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
ip link add q0 type veth peer name q1
ip link set q0 up
ip link set q1 up

# The carrier reaches a veth end some time after "up" (the link state is updated
# asynchronously), and only then are its link-local addresses made, "tentative" until
# duplicate-address detection ends (about a second): wait for the link state first, so
# that an address seen usable is not made again. Bounded at 20 s.
for _ in $(seq 200); do
  if [[ "$(ip -o link show q0)" == *"state UP"* && "$(ip -o link show q1)" == *"state UP"* ]] &&
     [ "$(ip -6 addr show dev q0 scope link | grep -c inet6)" -ge 1 ] &&
     [ "$(ip -6 addr show dev q1 scope link | grep -c inet6)" -ge 1 ] &&
     [ -z "$(ip -6 addr show tentative)" ]; then
    exec "$@"
  fi
  sleep 0.1
done
echo "in_netns: the veth pair's link-local addresses did not become usable" >&2
ip -6 addr >&2
exit 1
