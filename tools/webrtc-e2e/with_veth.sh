#!/bin/sh
# Inside a namespace of the test's own: gives it one end of a veth pair at
# 10.77.0.1 (this kernel has no dummy interfaces) and runs the command. Peers that
# gather no loopback candidates meet there; nothing leaves the namespace.
#   with_veth.sh COMMAND [ARGS...]
set -eu
ip link add d0 type veth peer name d1
# No IPv6 link-local addresses: they appear a second or two after the link comes up,
# once duplicate address detection is done, and Chromium takes that change of the
# network for a reason to fail the page load it has in flight (ERR_NETWORK_CHANGED).
ip link set d0 addrgenmode none
ip link set d1 addrgenmode none
ip addr add 10.77.0.1/24 dev d0
ip link set d0 up
ip link set d1 up
exec "$@"
