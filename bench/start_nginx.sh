#!/usr/bin/env bash
# Starts nginx for a benchmark on 127.0.0.1 with a configuration of its own, serving
# WORK/root over http:// on HTTP_PORT and https:// on HTTPS_PORT with WORK/cert.pem
# (made here). Stop it with: kill "$(cat WORK/nginx.pid)".
#   bench/start_nginx.sh WORK HTTP_PORT HTTPS_PORT
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$1 http_port=$2 https_port=$3
# nginx is fetched and unpacked, never installed (its package starts a server).
nginx=$(bash "$here/tests/integration/servers/nginx-binary.sh")
mkdir -p "$work/tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$http_port; root $work/root; location /slow/ { limit_rate 5m; } }
  server { listen 127.0.0.1:$https_port ssl; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
           root $work/root; }
}
CONF
"$nginx" -p "$work/" -e "$work/error.log" -c "$work/nginx.conf"
