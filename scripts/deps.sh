#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine and cross-builds the Windows
# libraries from Debian's own source packages into a cache outside the clone.
# libsrtp2 is built natively too, from the same source and on OpenSSL as the Windows
# one (Debian's own package is built on NSS), into $cache/native, which the native
# CMake trees link. Prints nothing but progress, one line per step; the package
# manager's own output goes to build/deps-apt.log and is shown only when it fails. The
# last line of stdout is the Windows prefix.
#   scripts/deps.sh           the Linux packages, the native and the Windows libraries
#   scripts/deps.sh --linux   only the Debian packages and the native libraries
set -euo pipefail
# And inside command substitutions: a step that fails in one (a source package that
# cannot be downloaded or unpacked, the lists that cannot be refreshed for it) stops
# the set-up there, instead of the build going on without it.
shopt -s inherit_errexit

here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
log() { echo "deps: $*" >&2; }

apt_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates python3
  # Every tree compiles through ccache, its cache under the dependency cache.
  ccache
  # The native trees link with mold, several times faster on their large test programs.
  mold
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  libz-mingw-w64-dev
  wine64 xvfb xauth xcompmgr
  # Wine has no Segoe UI: Liberation Sans keeps the windows' texts near its widths.
  fonts-liberation2
  # The chat page embeds Inter, made into WOFF2 at build time.
  fonts-inter woff2
  libboost-dev libssl-dev libusrsctp-dev libopus-dev libjpeg62-turbo-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev libyuv-dev
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  dpkg-dev nasm autoconf automake libtool make perl
  chromium coturn python3-aiortc python3-av python3-numpy libx264-dev iproute2
)

# The development server runs on Node.js and makes its test CA with openssl; a
# machine may already have Node.js from elsewhere, with npm inside it.
command -v node >/dev/null || apt_packages+=(nodejs)
command -v npm >/dev/null || apt_packages+=(npm)
apt_packages+=(openssl)

cache=${FERNLIGHT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fernlight}
mkdir -p "$cache"
# One run at a time per cache: a second one waits, then finds the first one's prefix
# (two builds of one prefix would replace it under each other's feet).
exec 9>"$cache/.lock"
if ! flock -n 9; then
  log "waiting for another deps.sh on $cache"
  flock 9
fi

# Missing packages are installed and installed ones older than their candidate are
# upgraded (apt-get install of a listed package brings it to the candidate): a new
# machine may come with -dev packages behind the security pool. The lists are
# refreshed when this cache's last refresh is older than six hours.
export DEBIAN_FRONTEND=noninteractive
# The package manager's own output (hundreds of lines on a new machine) is kept in a
# log; a step that fails shows it.
mkdir -p "$here/build"
apt_log=$here/build/deps-apt.log
: >"$apt_log"
apt_step() {  # apt_step WHAT COMMAND...: one line, ended when the command is
  local what=$1 start=$SECONDS rc=0
  shift
  printf 'deps: %s ...' "$what" >&2
  echo "=== $what: $*" >>"$apt_log"
  "$@" </dev/null >>"$apt_log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo " done in $((SECONDS - start)) s, its output in $apt_log" >&2
    return 0
  fi
  echo " failed (exit code $rc) after $((SECONDS - start)) s; its output (also in $apt_log):" >&2
  awk -v m="=== $what: " 'index($0, m) == 1 { on = 1; next } /^=== / { on = 0 } on' "$apt_log" >&2
  return "$rc"
}
stamp=$cache/apt-lists.stamp
if [ -z "$(find "$stamp" -mmin -360 2>/dev/null)" ]; then
  apt_step "refreshing the package lists" apt-get update -qq && touch "$stamp"
fi
changes() { apt-get -s install --no-install-recommends "${apt_packages[@]}" 2>/dev/null | awk '/^Inst /{print $2}'; }
if ! pending=$(changes); then
  apt_step "refreshing the package lists again" apt-get update -qq || true
  pending=$(changes) || pending="${apt_packages[*]}"
fi
if [ -n "$pending" ]; then
  # The names of the list among what is installed, the rest by count.
  mapfile -t pend <<<"$pending"
  named=() dep=0
  for p in "${pend[@]}"; do
    if [[ " ${apt_packages[*]} " == *" ${p%%:*} "* ]]; then named+=("${p%%:*}"); else dep=$((dep + 1)); fi
  done
  what="installing or upgrading ${#pend[@]} Debian packages"
  if [ "${#named[@]}" -gt 6 ]; then
    what+=" (${named[*]:0:6} and $((${#named[@]} - 6)) more of the list"
  else
    what+=" (${named[*]:-none of the list itself}"
  fi
  [ "$dep" -gt 0 ] && what+=", $dep they need"
  what+=")"
  apt_step "$what" apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${apt_packages[@]}"
fi
# The Windows libraries are built from the same source versions as the Linux -dev
# packages, so both trees link against the same patched code. libsrtp2's -dev
# package is not installed (both trees link the one built here): its version is
# the candidate's.
srcver() { dpkg-query -W -f='${source:Version}' "$1"; }
candidate_srcver() {
  apt-cache show --no-all-versions "$1" 2>/dev/null |
    awk '/^Source:/ && $3 != "" { gsub(/[()]/, "", $3); v = $3 } /^Version:/ && v == "" { v = $2 } END { print v }'
}
declare -A versions=(
  [openssl]=$(srcver libssl-dev)
  [libsrtp2]=$(candidate_srcver libsrtp2-dev)
  [libusrsctp]=$(srcver libusrsctp-dev)
  [opus]=$(srcver libopus-dev)
  [libjpeg-turbo]=$(srcver libjpeg62-turbo-dev)
  [fmtlib]=$(srcver libfmt-dev)
  [googletest]=$(srcver libgtest-dev)
  [openh264]=$(candidate_srcver libopenh264-dev)
)
order=(openssl libsrtp2 libusrsctp opus libjpeg-turbo fmtlib googletest)

# What is between "# --- NAME ---" and the next such line: a part of the recipe.
recipe() { local part; for part; do awk -v m="# --- $part ---" '/^# --- [a-z]+ ---$/ { on = $0 == m } on' "$0"; done; }

# --- sources ---
enable_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  log "enabling deb-src for the configured Debian mirror"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/fernlight-src.sources
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/fernlight-src.list
  fi
  apt_step "refreshing the package lists with the source indexes" apt-get update -qq
}

srcdir=$cache/sources
mkdir -p "$srcdir"
# Prints "SHA256 FILE" for each file of NAME's source package VERSION as the signed
# Sources index lists it.
index_files() {  # index_files NAME VERSION
  apt-cache showsrc "$1" 2>/dev/null | awk -v n="$1" -v v="$2" '
    /^Package:/ { p = $2 } /^Version:/ { ver = $2 }
    /^[^ ]/ { inside = /^Checksums-Sha256:/; next }
    inside && p == n && ver == v { print $1, $3 }'
}
# Prints the upstream tarball of NAME VERSION when it is in the source folder and its
# hash is the one the signed index gives.
checked_orig() {  # checked_orig NAME VERSION
  local up=${2#*:} sum file
  up=${up%-*}
  read -r sum file < <(index_files "$1" "$2" | awk -v pre="$1_${up}.orig.tar." \
    'index($2, pre) == 1 && $2 !~ /\.asc$/' | head -1) || return 1
  [ -f "$srcdir/$file" ] && [ "$(sha256sum <"$srcdir/$file" | cut -d' ' -f1)" = "$sum" ] && echo "$srcdir/$file"
}
# Prints "dsc FILE VERSION" for NAME's source package: the version of the Linux package
# when the mirror still serves it, else the newest source version it does serve
# (security pools can lag). When the pool lists the Linux package's version but serves
# only its upstream tarball (apt-get has fetched it and checked it against the index),
# prints "orig FILE VERSION": the same upstream release, without Debian's patches.
download_source() {
  local name=$1 want=${versions[$1]} v plain dsc orig
  for v in "$want" $(apt-cache showsrc "$name" 2>/dev/null | awk '/^Version:/{print $2}' | sort -Vr); do
    plain=${v#*:}
    dsc=$srcdir/${name}_${plain}.dsc
    if [ ! -f "$dsc" ]; then
      (cd "$srcdir" && apt-get source -qq --download-only "$name=$v" >/dev/null 2>&1) || rm -f "$dsc"
    fi
    if [ -f "$dsc" ]; then
      [ "$v" = "$want" ] || log "  $name $want not served; using $v"
      echo "dsc $dsc $v"
      return 0
    fi
    if [ "$v" = "$want" ] && orig=$(checked_orig "$name" "$v"); then
      log "  $name $v: only its upstream tarball is served; building it without Debian's patches"
      echo "orig $orig $v"
      return 0
    fi
  done
  log "no source package of $name could be downloaded"
  return 1
}

fetch() {  # fetch NAME -> prints the unpacked folder
  local name=$1 src kind file v
  enable_deb_src
  src=$(download_source "$name")
  read -r kind file v <<<"$src"
  local out=$work/src-$name
  rm -rf "$out"
  if [ "$kind" = orig ]; then
    echo "$name $v (upstream tarball; Debian patches not served)" >>"$work/used"
    mkdir -p "$out"
    tar -xf "$file" -C "$out" --strip-components=1
  else
    if [ "$v" = "${versions[$name]}" ]; then
      echo "$name $v" >>"$work/used"
    else
      echo "$name $v (the Linux package's ${versions[$name]} is not served)" >>"$work/used"
    fi
    dpkg-source --no-check -x "$file" "$out" >/dev/null 2>&1 ||
      apt_step "unpacking $name's source package, its signature checked" dpkg-source -x "$file" "$out"
  fi
  echo "$out"
}

work=$(mktemp -d "$cache/build.XXXXXX")
stage=$work/prefix
mkdir -p "$stage"
trap 'rm -rf "$work"' EXIT

# --- native ---
# libsrtp2 for the native trees: static, position-independent, on Debian's OpenSSL.
# Keyed like the Windows prefix; $cache/native names the one in use.
nkey=$( { recipe sources native; echo "libsrtp2=${versions[libsrtp2]}"; dpkg-query -W -f='${Version}' libssl-dev;
          gcc --version | head -1; } | sha256sum | cut -c1-16)
nprefix=$cache/native-$nkey
if [ ! -f "$nprefix/.complete" ]; then
  log "building libsrtp2 ${versions[libsrtp2]} natively on OpenSSL"
  start=$SECONDS
  nstage=$work/native
  s=$(fetch libsrtp2)
  cmake -S "$s" -B "$work/n-srtp" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_INSTALL_PREFIX="$nstage" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DENABLE_OPENSSL=ON -DTEST_APPS=OFF -DBUILD_WITH_WARNINGS=OFF >"$work/n-srtp.log" 2>&1 \
    && cmake --build "$work/n-srtp" -j"$jobs" >>"$work/n-srtp.log" 2>&1 \
    && cmake --install "$work/n-srtp" >>"$work/n-srtp.log" 2>&1 || { tail -50 "$work/n-srtp.log" >&2; exit 1; }
  # The OpenSSL back end or nothing: a build that fell back to libsrtp2's own
  # ciphers would not be the code the product runs.
  grep -q '^#define OPENSSL 1' "$work/n-srtp/config.h" || { log "libsrtp2 was not configured with OpenSSL"; exit 1; }
  cp "$work/used" "$nstage/VERSIONS"
  touch "$nstage/.complete"
  rm -rf "$nprefix"
  mv "$nstage" "$nprefix"
  log "  libsrtp2 (native) done in $((SECONDS - start)) s"
fi
ln -sfn "$(basename "$nprefix")" "$cache/native.tmp" && mv -T "$cache/native.tmp" "$cache/native"
[ "${1:-}" = "--linux" ] && exit 0

# --- wintest ---
# openh264 for the tests' H.264 encoder transform, never for the program: a
# prefix of its own, keyed by its own recipe, so that neither prefix is rebuilt
# when the other changes. $cache/wintest names the one in use; the Windows tree
# looks for it beside FERNLIGHT_WINDEPS and builds the transform only when it is
# there. openh264 rather than x264: its plain Makefile knows MinGW (no configure
# to teach a cross prefix), it has no dependencies, and it is BSD-licensed.
tkey=$( { recipe sources wintest; echo "openh264=${versions[openh264]}"; x86_64-w64-mingw32-g++-posix --version | head -1; } |
          sha256sum | cut -c1-16)
tprefix=$cache/wintest-$tkey
if [ ! -f "$tprefix/.complete" ]; then
  log "cross-building openh264 ${versions[openh264]} for the tests' encoder transform"
  start=$SECONDS
  tstage=$work/wintest
  s=$(fetch openh264)
  make -C "$s" -j"$jobs" OS=mingw_nt ARCH=x86_64 CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    AR=x86_64-w64-mingw32-ar PREFIX="$tstage" install-static >"$work/openh264.log" 2>&1 ||
    { tail -50 "$work/openh264.log" >&2; exit 1; }
  grep '^openh264 ' "$work/used" >"$tstage/VERSIONS"
  sed -i '/^openh264 /d' "$work/used"
  touch "$tstage/.complete"
  rm -rf "$tprefix"
  mv "$tstage" "$tprefix"
  sed -i "s|$tstage|$tprefix|g" "$tprefix/lib/pkgconfig/openh264.pc"
  log "  openh264 done in $((SECONDS - start)) s"
fi
ln -sfn "$(basename "$tprefix")" "$cache/wintest.tmp" && mv -T "$cache/wintest.tmp" "$cache/wintest"

# --- windows ---
# The cache is keyed by the recipe below (the sources part and the Windows part), the
# toolchain and the source versions.
key=$( { recipe sources windows; cat "$here/cmake/toolchain-mingw64.cmake"; for n in "${order[@]}"; do echo "$n=${versions[$n]}"; done;
         x86_64-w64-mingw32-g++-posix --version | head -1; } | sha256sum | cut -c1-16)
prefix=$cache/windeps-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

cmake_cross() {  # cmake_cross SRC BUILD [args...]
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" -DFERNLIGHT_WINDEPS="$stage" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$bld.log" 2>&1 || { cat "$bld.log" >&2; return 1; }
  cmake --build "$bld" -j"$jobs" >>"$bld.log" 2>&1 || { tail -50 "$bld.log" >&2; return 1; }
  cmake --install "$bld" >>"$bld.log" 2>&1
}

build_openssl() {
  local s; s=$(fetch openssl)
  (cd "$s" && ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix CXX=g++-posix \
      no-shared no-tests no-module no-engine no-legacy no-zlib --prefix="$stage" --libdir=lib \
      >"$work/openssl.log" 2>&1 \
    && make -j"$jobs" build_libs >>"$work/openssl.log" 2>&1 \
    && make install_dev >>"$work/openssl.log" 2>&1) || { tail -50 "$work/openssl.log" >&2; return 1; }
  # Both builds should carry the same OpenSSL release; a lagging pool is worth a word.
  local built linux=${versions[openssl]#*:}
  linux=${linux%-*}
  built=$(sed -nE 's/^# *define OPENSSL_VERSION_STR "(.*)"/\1/p' "$stage/include/openssl/opensslv.h")
  [ "$built" = "$linux" ] || log "  warning: OpenSSL $built for Windows, $linux on Linux"
}

build_libsrtp2() {
  local s; s=$(fetch libsrtp2)
  cmake_cross "$s" "$work/b-srtp" -DENABLE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DTEST_APPS=OFF -DBUILD_WITH_WARNINGS=OFF
}

build_libusrsctp() {
  local s; s=$(fetch libusrsctp)
  cmake_cross "$s" "$work/b-usrsctp" -Dsctp_build_programs=OFF -Dsctp_build_shared_lib=OFF -Dsctp_werror=OFF \
    -Dsctp_build_fuzzer=OFF
  # Its pkg-config file points at the wrong include folder.
  local pc
  for pc in "$stage"/lib/pkgconfig/usrsctp.pc; do
    [ -f "$pc" ] && sed -i -E "s|^includedir=.*|includedir=$stage/include|" "$pc"
  done
  return 0
}

build_opus() {
  local s; s=$(fetch opus)
  # Its CMake files are incomplete in this release; autotools works. Fortify needs -lssp on MinGW.
  (cd "$s" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; } \
    && ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix CFLAGS="-O2 -D_FORTIFY_SOURCE=0" \
         --prefix="$stage" --disable-shared --enable-static --disable-doc --disable-extra-programs \
         >"$work/opus.log" 2>&1 \
    && make -j"$jobs" >>"$work/opus.log" 2>&1 && make install >>"$work/opus.log" 2>&1) \
    || { tail -50 "$work/opus.log" >&2; return 1; }
}

build_libjpeg-turbo() {
  local s; s=$(fetch libjpeg-turbo)
  cmake_cross "$s" "$work/b-jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JPEG8=OFF \
    -DCMAKE_SYSTEM_PROCESSOR=AMD64 -DCMAKE_ASM_NASM_COMPILER=nasm
}

build_fmtlib() {
  local s; s=$(fetch fmtlib)
  cmake_cross "$s" "$work/b-fmt" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_googletest() {
  local s; s=$(fetch googletest)
  cmake_cross "$s" "$work/b-gtest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF
}

for n in "${order[@]}"; do
  log "cross-building $n ${versions[$n]}"
  start=$SECONDS
  "build_$n"
  log "  $n done in $((SECONDS - start)) s"
done

cp "$work/used" "$stage/VERSIONS"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
# Paths inside the package description files still name the staging folder. Only
# text files are mended: archives keep strings of fixed length, editing would break them.
grep -rlF --include='*.cmake' --include='*.pc' --include='*.la' "$stage" "$prefix" 2>/dev/null |
  xargs -r sed -i "s|$stage|$prefix|g"
echo "$prefix"
