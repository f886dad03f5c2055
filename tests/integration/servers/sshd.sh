#!/usr/bin/env bash
# Starts and stops OpenSSH's sshd (with its sftp-server) on 127.0.0.1 for the tests and
# benchmarks.
#
#   sshd.sh start STATE_DIR   prints the port once the server has sent its SSH banner
#   sshd.sh stop STATE_DIR    ends the server and every session it started
#
# Settings for start (environment):
#   ROOT              the test user's home folder (required); the user acts as its owner
#   AUTHORIZED_KEYS   a file of public keys the user logs in with (default: none)
#   SSH_USER/SSH_PASS the password login, only when started as root (default tester/secret)
#   PORT              the port (default: a free one in 20000-32767)
#   OWNER_PID         when set, the server is killed soon after that process has gone
#   SFTP_SUBSYSTEM    the command line of the SFTP subsystem (default: OpenSSH's sftp-server)
#   SSH_PKG_CACHE     where openssh-server is unpacked (default /tmp/korvalo-pkgs/openssh)
#
# STATE_DIR receives pid (= the process group), port, log, sshd_config and the host key
# (host_ed25519, host_ed25519.pub).
#
# Debian's openssh-server package starts an sshd on port 22 for every interface when it is
# installed, so it never is: it is fetched with "apt-get download" and unpacked (once).
# As root the server runs in a mount namespace of its own where copies of /etc/passwd and
# /etc/shadow name the test user (and sshd's privilege separation user), and /run is a
# fresh tmpfs: /etc and /run are never changed. As another user, sshd runs as that user
# and only that user's public keys log in.
set -euo pipefail
set +m

cmd=${1:-} STATE=${2:-}
usage() { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
[ -n "$STATE" ] || usage
: "${SSH_USER:=tester}" "${SSH_PASS:=secret}" "${OWNER_PID:=}" "${AUTHORIZED_KEYS:=}"
: "${SSH_PKG_CACHE:=/tmp/korvalo-pkgs/openssh}" "${SFTP_SUBSYSTEM:=}"
die() { echo "sshd.sh: $*" >&2; exit 1; }

# The live processes of process group $1 and all their descendants.
server_pids() {
  ps -e -o pid=,ppid=,pgid=,stat= | awk -v g="$1" '
    { pid[NR] = $1; ppid[NR] = $2; zombie[NR] = ($4 ~ /^Z/); if ($3 == g) mine[$1] = 1 }
    END {
      do { grew = 0
        for (i = 1; i <= NR; i++) if (!(pid[i] in mine) && (ppid[i] in mine)) { mine[pid[i]] = 1; grew = 1 }
      } while (grew)
      for (i = 1; i <= NR; i++) if ((pid[i] in mine) && !zombie[i]) print pid[i]
    }'
}

stop_server() {
  local pid pids left=""
  pid=$(cat "$STATE/pid" 2>/dev/null) || return 0
  pids=$(server_pids "$pid")
  kill -TERM -- "-$pid" 2>/dev/null || true
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -TERM $pids 2>/dev/null || true
  for i in $(seq 50); do
    # shellcheck disable=SC2086
    left=$(ps -o pid=,stat= -p "$(echo $pids | tr ' ' ,)" 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }' || true)
    [ -z "$left" ] && break
    # shellcheck disable=SC2086
    [ "$i" -lt 30 ] || kill -KILL $left 2>/dev/null || true
    sleep 0.1
  done
  [ -z "$left" ] || die "processes $left did not end"
  rm -f "$STATE/pid"
}

if [ "$cmd" = stop ]; then stop_server; exit 0; fi
[ "$cmd" = start ] || usage
[ -n "${ROOT:-}" ] || die "ROOT (the test user's home) is not set"
mkdir -p "$ROOT" "$STATE"
ROOT=$(cd "$ROOT" && pwd)
STATE=$(cd "$STATE" && pwd)
if [ -e "$STATE/pid" ] && [ -n "$(server_pids "$(cat "$STATE/pid")")" ]; then die "already running in $STATE"; fi

# --- the server's files -------------------------------------------------------------

pkg=$SSH_PKG_CACHE/root
if [ ! -e "$SSH_PKG_CACHE/.done" ]; then
  mkdir -p "$SSH_PKG_CACHE"
  (
    flock 9   # one fetch at a time: tests start in parallel
    [ -e "$SSH_PKG_CACHE/.done" ] && exit 0
    work=$(mktemp -d "$SSH_PKG_CACHE/fetch.XXXXXX")
    cd "$work"
    fetch() { apt-get download -q -o APT::Sandbox::User=root openssh-server openssh-sftp-server; }
    fetch || { apt-get update -q && fetch; }
    for deb in ./*.deb; do dpkg-deb -x "$deb" root; done
    rm -rf "$SSH_PKG_CACHE/root"
    mv root "$SSH_PKG_CACHE/root"
    cd / && rm -rf "$work"
    touch "$SSH_PKG_CACHE/.done"
  ) 9>"$SSH_PKG_CACHE/.lock" >"$SSH_PKG_CACHE/fetch.log" 2>&1 ||
    { cat "$SSH_PKG_CACHE/fetch.log" >&2; die "could not fetch openssh-server"; }
fi
[ -x "$pkg/usr/sbin/sshd" ] || die "no sshd after unpacking"
command -v ssh-keygen >/dev/null || die "ssh-keygen is missing (Debian package openssh-client)"

[ -e "$STATE/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C korvalo-test -f "$STATE/host_ed25519"
: >"$STATE/authorized_keys"
[ -z "$AUTHORIZED_KEYS" ] || cat "$AUTHORIZED_KEYS" >"$STATE/authorized_keys"
chmod 600 "$STATE/host_ed25519" "$STATE/authorized_keys"

as_root=0
[ "$(id -u)" = 0 ] && as_root=1
login_user=$(id -un)
if [ $as_root = 1 ]; then
  # The test user has the uid/gid of ROOT's owner and ROOT as home.
  login_user=$SSH_USER
  uid=$(stat -c %u "$ROOT") gid=$(stat -c %g "$ROOT")
  { grep -v -e "^$SSH_USER:" -e '^sshd:' /etc/passwd
    echo "$SSH_USER:x:$uid:$gid::$ROOT:/bin/sh"
    echo "sshd:x:65534:65534::/run/sshd:/usr/sbin/nologin"; } >"$STATE/passwd"
  { grep -v -e "^$SSH_USER:" -e '^sshd:' /etc/shadow
    echo "$SSH_USER:$(openssl passwd -6 "$SSH_PASS"):19000:0:99999:7:::"
    echo "sshd:*:19000:0:99999:7:::"; } >"$STATE/shadow"
  chmod 644 "$STATE/passwd"; chmod 600 "$STATE/shadow"
fi

free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12768))
    [ -n "$(ss -Htan "sport = :$p")" ] || { echo $p; return; }
  done
  die "found no free port"
}

write_config() {
  cat >"$STATE/sshd_config" <<CONF
ListenAddress 127.0.0.1:$PORT
HostKey $STATE/host_ed25519
PidFile none
AuthorizedKeysFile $STATE/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin yes
PubkeyAuthentication yes
PasswordAuthentication $([ $as_root = 1 ] && echo yes || echo no)
KbdInteractiveAuthentication no
AllowUsers $login_user
AllowAgentForwarding no
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
UseDNS no
MaxStartups 100
MaxSessions 20
LogLevel VERBOSE
Subsystem sftp ${SFTP_SUBSYSTEM:-$pkg/usr/lib/openssh/sftp-server}
CONF
}

# Returns 0 once the server sends its banner, 1 when it exited (see $STATE/log), 2 when
# it sent nothing in time.
launch() {
  local line pid
  [ -z "$(ss -Htln "sport = :$PORT")" ] || { echo "port $PORT is already in use" >"$STATE/log"; return 1; }
  local sshd=("$pkg/usr/sbin/sshd" -D -e -f "$STATE/sshd_config")
  { echo 'set -e'
    if [ $as_root = 1 ]; then
      printf 'mount --bind %q /etc/passwd\n' "$STATE/passwd"
      printf 'mount --bind %q /etc/shadow\n' "$STATE/shadow"
      echo 'mount -t tmpfs -o mode=755 tmpfs /run'
      echo 'mkdir -m 755 /run/sshd'
    fi
    printf '%q ' "${sshd[@]}"; echo '&'
    echo 'wait $!'; } >"$STATE/run.sh"
  # Its own process group (stop kills it); as root its own mount and pid namespaces too.
  local ns=()
  [ $as_root = 1 ] && ns=(unshare --mount --propagation private --pid --fork --kill-child)
  setsid bash -c '
    if [ -n "$OWNER_PID" ]; then
      ( (while kill -0 "$OWNER_PID"; do sleep 1; done; kill -KILL 0) >/dev/null 2>&1 </dev/null & )
    fi
    exec "$@"' launcher "${ns[@]}" bash "$STATE/run.sh" >"$STATE/log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$STATE/pid"
  echo "$PORT" >"$STATE/port"
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    [[ $(ps -o stat= -p "$pid") == [^Z]* ]] || { stop_server; return 1; }
    line=$( (exec 3<>"/dev/tcp/127.0.0.1/$PORT" && IFS= read -r -t 5 l <&3 && echo "$l") 2>/dev/null || true)
    [[ $line == SSH-2.0-* ]] && return 0
    sleep 0.1
  done
  stop_server
  return 2
}

export OWNER_PID
for attempt in 1 2 3; do
  port_given=${PORT:+1}
  PORT=${PORT:-$(free_port)}
  write_config
  rc=0; launch || rc=$?
  [ $rc = 0 ] && { echo "$PORT"; exit 0; }
  [ $rc = 1 ] && [ -z "$port_given" ] && [ $attempt -lt 3 ] && { unset PORT; continue; }
  break
done
cat "$STATE/log" >&2 2>/dev/null || true
[ $rc = 2 ] && die "no SSH banner on 127.0.0.1 port $PORT within 30 s"
die "the server exited at start (port $PORT)"
