#!/usr/bin/env bash
# Installs what Korvalo needs on Debian 12, builds it, and then either starts it
# ("run") or runs every test ("test"). Safe to run again: it only installs what is missing.
set -euo pipefail

mode=${1:-run}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# What building and running Korvalo needs (QtDBus and QtNetwork come with qt6-base-dev).
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libsqlite3-dev libssl-dev
  # Peer links are compressed with deflate by current servents (gnutella/peer_stream.cpp).
  zlib1g-dev
  # Names are compared after Unicode normalization and case folding (gnutella/text_match.cpp).
  libicu-dev
  # SFTP (sftp/).
  libssh-dev
  # The Debian package (ninja -C build package): CPack tells programs from data files with it.
  file
)
# What the tests add. Nothing here starts a service: servers the tests talk to (the FTP
# servers, nginx) are fetched with "apt-get download" and unpacked by the tests, and
# dbus-daemon is only the program (the tests start private session buses with it).
test_packages=(
  ccache
  # Widget tests in a real window (under the private X server below): a font.
  fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl sqlite3
  # Setup's end-to-end test: a private X server and the menu-entry checker.
  xvfb desktop-file-utils
  # Keys and focus in the main window as a desktop delivers them: a window manager and
  # key strokes through the X server.
  openbox xdotool
  # libFuzzer targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # Real FTP servers for tests/integration (tests/integration/servers/ftp-server.sh): the
  # tools it runs and the servers' libraries. vsftpd, pure-ftpd and proftpd conflict with
  # each other as packages (and would start as services), so the script fetches them.
  util-linux iproute2 procps libpam-modules libcap2 libcrypt1 libwrap0 libsodium23
  libacl1 libhiredis0.14 libidn2-0 libmemcached11 libmemcachedutil2 libncursesw6
  libpcre2-8-0 libpcre2-posix3 libtinfo6 zlib1g
  # The scripted SFTP server of the SFTP tests (sshd runs it as its subsystem).
  python3
  # OpenSSH's sshd for the SFTP tests (tests/integration/servers/sshd.sh fetches it, since the
  # package would start a service): the keys, the agent and the client programs it is used with.
  openssh-client
  # nginx for the HTTP tests (tests/integration/servers/nginx-binary.sh fetches it): its libraries.
  libssl3
  # Desktop integration tests: private session buses, and the checks of the Debian package.
  dbus-daemon lintian appstream
)
if [ "$mode" = test ]; then packages+=("${test_packages[@]}"); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  # To run Korvalo, what the packages merely recommend is left out.
  no_recommends=()
  if [ "$mode" = run ]; then no_recommends=(--no-install-recommends); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${no_recommends[@]}" "${missing[@]}"
fi

jobs=$(nproc)

build() {   # build <folder> <cmake options...>
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

case "$mode" in
  run)
    # Tests and benchmarks need what only the test command installs.
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALO_TESTS=OFF -DKORVALO_BENCH=OFF
    exec "$top/build/ui/korvalo"
    ;;
  test)
    exec bash "$top/scripts/run-tests.sh"
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
