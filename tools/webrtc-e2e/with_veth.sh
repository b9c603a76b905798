#!/bin/sh
# Inside a namespace of the test's own: gives it one end of a veth pair at
# 10.77.0.1 (this kernel has no dummy interfaces) and runs the command. Peers that
# gather no loopback candidates meet there; nothing leaves the namespace.
#   with_veth.sh COMMAND [ARGS...]
set -eu
ip link add d0 type veth peer name d1
ip addr add 10.77.0.1/24 dev d0
ip link set d0 up
ip link set d1 up
exec "$@"
