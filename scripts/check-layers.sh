#!/usr/bin/env bash
# The WebRTC stack's layering, checked from the sources (no build needed):
#  1. a layer includes only the layers below it: the five protocol layers (sdp, ice,
#     dtls, sctp, rtp) none of each other, the core those five, the peer's transport
#     ice alone, the peer all of them; each may include the connection's public types
#     (api) and internal/base, and none includes anything above the stack;
#  2. the stack's users see it only through its top: internal/rtc includes only the
#     peer's headers and the public types, and the headers named below include, even
#     transitively, no header of a layer and no Asio (g++ -M lists what they pull).
# Prints each offence and exits 1 when there is one. Usage: scripts/check-layers.sh [ROOT]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2
stack=internal/webrtc
bad=0

# Platform helpers (internal/win) and TLS contexts (internal/tls) sit below the stack
# as internal/base does.

# What a layer (a folder under the stack) may include of the stack besides itself.
allowed() {
  case $1 in
    api) echo "" ;;
    sdp | ice | dtls | sctp | rtp) echo "api" ;;
    core) echo "api sdp ice dtls sctp rtp" ;;
    peer/transport) echo "api ice" ;;
    peer) echo "api sdp ice dtls sctp rtp core peer/transport" ;;
    *) echo "?" ;;
  esac
}
layerOf() {  # the layer of a path under the stack: its folder, peer/transport apart
  local rest=${1#"$stack"/}
  case $rest in
    peer/transport/*) echo peer/transport ;;
    */*) echo "${rest%%/*}" ;;
    *) echo "" ;;
  esac
}

while IFS= read -r file; do
  from=$(layerOf "$file")
  [ -n "$from" ] || continue
  ok=" $(allowed "$from") $from "
  while IFS= read -r inc; do
    case $inc in
      "$stack"/*) ;;
      internal/base/* | internal/tls/* | internal/win/*) continue ;;
      internal/* | cmd/* | tools/*)
        echo "layer: $file includes $inc, which is above the stack"
        bad=1
        continue ;;
      *) continue ;;
    esac
    to=$(layerOf "$inc")
    if [ "$to" != "$from" ] && [[ $ok != *" $to "* ]]; then
      echo "layer: $file ($from) includes $inc ($to), a layer above or beside it"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -co --exclude-standard "$stack" | grep -E '\.(h|cpp)$')

# The stack's users: the connection's owner (internal/rtc, its tests and fakes apart)
# includes nothing of the stack but its top.
while IFS= read -r file; do
  while IFS= read -r inc; do
    case $inc in
      "$stack"/api/* | "$stack"/peer/peer_connection.h | "$stack"/peer/h264_writer.h) ;;
      "$stack"/*)
        echo "layer: $file includes $inc: the stack's users see only its top"
        bad=1 ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -co --exclude-standard internal/rtc | grep -E '\.(h|cpp)$' | grep -vE '(_test|_bench|_fuzz)\.cpp$|/fake_')

# The stack's users: what they pull in, transitively. Missing headers (another
# tree's dependencies) are listed as they are named, not followed (-MG).
sealed=(internal/rtc/peer.h internal/rtc/viewer_link.h cmd/kt-fernlight/media/hub.h internal/webrtc/peer/peer_connection.h)
cxx=${CXX:-g++}
for header in "${sealed[@]}"; do
  [ -f "$header" ] || continue
  deps=$("$cxx" -std=c++23 -x c++ -M -MG -I. "$header" 2>&1) || {
    echo "layer: $header does not preprocess: $deps"
    bad=1
    continue
  }
  leaks=$(tr ' \\' '\n\n' <<<"$deps" | grep -E "^$stack/(sdp|ice|dtls|sctp|rtp|core|peer/transport)/" | sort -u)
  asio=$(tr ' \\' '\n\n' <<<"$deps" | grep -E "boost/asio" | sort -u)
  leaks=$(printf '%s\n%s' "$leaks" "$asio" | sed '/^$/d')
  if [ -n "$leaks" ]; then
    echo "layer: $header pulls in a layer's header or Asio:"
    head -5 <<<"$leaks" | sed 's/^/  /'
    [ "$(wc -l <<<"$leaks")" -gt 5 ] && echo "  ... and $(($(wc -l <<<"$leaks") - 5)) more"
    bad=1
  fi
done

if [ $bad -eq 0 ]; then echo "layers: every include goes downward, and the stack's top is sealed"; fi
exit $bad
