#!/usr/bin/env bash
# Prints the path of an nginx binary for the tests and benchmarks, which start it with a
# configuration of their own on 127.0.0.1.
#
# Debian's nginx package starts a web server on every interface when it is installed, so
# it is never installed here: it is fetched with "apt-get download" and unpacked (once)
# into NGINX_PKG_CACHE (default /tmp/korvalo-pkgs/nginx). Its missing lib* dependencies
# are installed with apt-get (as root; they start nothing).
set -euo pipefail

: "${NGINX_PKG_CACHE:=/tmp/korvalo-pkgs/nginx}"
binary=$NGINX_PKG_CACHE/root/usr/sbin/nginx
die() { echo "nginx-binary.sh: $*" >&2; exit 1; }

if [ ! -e "$NGINX_PKG_CACHE/.done" ]; then
  mkdir -p "$NGINX_PKG_CACHE"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo -n)
  (
    flock 9   # one fetch at a time: tests start in parallel
    [ -e "$NGINX_PKG_CACHE/.done" ] && exit 0
    work=$(mktemp -d "$NGINX_PKG_CACHE/fetch.XXXXXX")
    cd "$work"
    fetch() { apt-get download -q -o APT::Sandbox::User=root nginx; }
    fetch || { "${sudo_cmd[@]}" apt-get update -q && fetch; }
    deb=$(ls ./nginx_*.deb)
    dpkg-deb -x "$deb" root
    libs=""
    for lib in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep '^lib'); do
      dpkg-query -W -f='${db:Status-Status}' "$lib" 2>/dev/null | grep -qx installed || libs+=" $lib"
    done
    if [ -n "$libs" ]; then
      # shellcheck disable=SC2086
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
        -o DPkg::Lock::Timeout=120 $libs
    fi
    rm -rf "$NGINX_PKG_CACHE/root"
    mv root "$NGINX_PKG_CACHE/root"
    cd / && rm -rf "$work"
    touch "$NGINX_PKG_CACHE/.done"
  ) 9>"$NGINX_PKG_CACHE/.lock" >"$NGINX_PKG_CACHE/fetch.log" 2>&1 ||
    { cat "$NGINX_PKG_CACHE/fetch.log" >&2; die "could not fetch the nginx package"; }
fi
[ -x "$binary" ] || die "no $binary after unpacking"
echo "$binary"
