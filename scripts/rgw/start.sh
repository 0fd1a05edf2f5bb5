#!/usr/bin/env bash
# Boots a throw-away S3 endpoint for the integration tests and the demo:
#   - a single-node Ceph cluster (one monitor, one memstore OSD: data lives in RAM),
#   - radosgw (beast frontend) on loopback,
#   - nginx in front of it with two listeners: a plain "source" front and a
#     "NUV" front that answers with `Server: nuv-test` on every response.
# Everything (config, data, pid files, admin sockets, logs) lives under <workdir>.
#
# Usage: scripts/rgw/start.sh <workdir>
# Stop with: scripts/rgw/stop.sh <workdir> [--clean]
#
# Environment (defaults in brackets):
#   RGW_PORT [18000]  RGW_SRC_PORT [18001]  RGW_NUV_PORT [18002]  RGW_MON_PORT [16789]
#   RGW_MS_PORT_MIN [16800]  RGW_MS_PORT_MAX [16900]   (ports the OSD binds)
#   RGW_ACCESS_KEY [vantu-test-access]  RGW_SECRET_KEY [vantu-test-secret]
#   RGW_STORAGE_CLASSES [STANDARD_IA GLACIER]  extra storage classes besides STANDARD
#   RGW_MEMSTORE_BYTES [4294967296]     RGW_BOOT_TIMEOUT [60] seconds
#   RGW_SRC_SERVER [s3-test]  RGW_NUV_SERVER [nuv-test]   Server header of each front
#
# On success writes <workdir>/endpoints.env (KEY=VALUE lines) and prints one
# summary line. On failure stops whatever it started and exits non-zero.
set -euo pipefail
t0=$(date +%s%N)

usage() { echo "usage: $0 <workdir>" >&2; exit 2; }
[ $# -eq 1 ] || usage
case "$1" in -h|--help) usage ;; esac

script_dir=$(cd "$(dirname "$0")" && pwd)
wd=$(realpath -m -- "$1")
[ "$wd" != "/" ] || { echo "rgw: refusing to use / as workdir" >&2; exit 2; }

rgw_port=${RGW_PORT:-18000}
src_port=${RGW_SRC_PORT:-18001}
nuv_port=${RGW_NUV_PORT:-18002}
mon_port=${RGW_MON_PORT:-16789}
ms_min=${RGW_MS_PORT_MIN:-16800}
ms_max=${RGW_MS_PORT_MAX:-16900}
access_key=${RGW_ACCESS_KEY:-vantu-test-access}
secret_key=${RGW_SECRET_KEY:-vantu-test-secret}
storage_classes=${RGW_STORAGE_CLASSES:-STANDARD_IA GLACIER}
memstore_bytes=${RGW_MEMSTORE_BYTES:-4294967296}
boot_timeout=${RGW_BOOT_TIMEOUT:-60}
src_server=${RGW_SRC_SERVER:-s3-test}
nuv_server=${RGW_NUV_SERVER:-nuv-test}

die() { echo "rgw: $*" >&2; exit 1; }

for v in "$rgw_port" "$src_port" "$nuv_port" "$mon_port" "$ms_min" "$ms_max" "$memstore_bytes" "$boot_timeout"; do
  [[ "$v" =~ ^[0-9]+$ ]] || die "not a number: '$v'"
done
[ "$ms_min" -lt "$ms_max" ] || die "RGW_MS_PORT_MIN must be below RGW_MS_PORT_MAX"
# The keys go unquoted into endpoints.env and into nginx/ceph configs.
for v in "$access_key" "$secret_key"; do
  [[ "$v" =~ ^[A-Za-z0-9/+=._-]+$ ]] || die "access/secret keys may only hold [A-Za-z0-9/+=._-]"
done
for v in "$src_server" "$nuv_server"; do
  [[ "$v" =~ ^[A-Za-z0-9/._-]+$ ]] || die "server names may only hold [A-Za-z0-9/._-]"
done
for sc in $storage_classes; do
  [[ "$sc" =~ ^[A-Z0-9_]+$ ]] || die "bad storage class name '$sc'"
done

for tool in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph nginx curl ss; do
  command -v "$tool" >/dev/null || die "$tool not found; run scripts/install_deps.sh"
done
headers_more=/usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so
[ -f "$headers_more" ] || die "nginx headers-more module missing; run scripts/install_deps.sh"

cdir=$wd/ceph
conf=$cdir/ceph.conf
ndir=$wd/nginx
nconf=$ndir/nginx.conf

# Refuse to start over a live instance; a stopped one is wiped and booted anew.
if "$script_dir/stop.sh" --check "$wd"; then
  die "already running in $wd (stop it with scripts/rgw/stop.sh $wd)"
fi

listening=" $(ss -Hltn | awk '{n = split($4, a, ":"); printf "%s ", a[n]}') "
in_use=()
for p in "$rgw_port" "$src_port" "$nuv_port" "$mon_port"; do
  [[ "$listening" != *" $p "* ]] || in_use+=("$p")
done
[ ${#in_use[@]} -eq 0 ] || die "port(s) already in use on this machine: ${in_use[*]} (set RGW_*PORT)"

mkdir -p "$wd"
rm -rf "$cdir" "$ndir" "$wd/endpoints.env"
mkdir -p "$cdir"/{mon,osd/0,run,log,rgw,crash} "$ndir"/{logs,tmp}

started=0
cleanup() {
  local rc=$?
  if [ "$started" -ne 1 ]; then
    echo "rgw: boot failed (exit $rc); logs are in $cdir/log and $ndir/logs" >&2
    for f in "$cdir"/log/{mon.a,osd.0,client.rgw}.log "$ndir"/logs/error.log; do
      [ -s "$f" ] || continue
      echo "---- tail of $f" >&2
      tail -n 5 "$f" >&2 || true
    done
    "$script_dir/stop.sh" "$wd" >&2 || true
    [ "$rc" -ne 0 ] || rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


deadline=$(( $(date +%s) + boot_timeout ))
time_left() { echo $(( deadline - $(date +%s) )); }
check_deadline() { [ "$(time_left)" -gt 0 ] || die "timed out after ${boot_timeout}s waiting for $1"; }

fsid=$(cat /proc/sys/kernel/random/uuid)
osd_uuid=$(cat /proc/sys/kernel/random/uuid)

cat >"$conf" <<EOF
[global]
fsid = $fsid
mon_host = v2:127.0.0.1:$mon_port
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_ipv6 = false
ms_bind_port_min = $ms_min
ms_bind_port_max = $ms_max
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc secure
keyring = /dev/null
run_dir = $cdir/run
crash_dir = $cdir/crash
log_file = $cdir/log/\$name.log
mon_cluster_log_file = $cdir/log/cluster.log
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_warn_on_pool_no_redundancy = false
paxos_propose_interval = 0.1

[mon]
mon_data = $cdir/mon/\$id
pid_file = $cdir/run/mon.\$id.pid
mon_data_avail_crit = 1

[osd]
osd_data = $cdir/osd/\$id
pid_file = $cdir/run/osd.\$id.pid
osd_objectstore = memstore
memstore_device_bytes = $memstore_bytes

[client.rgw]
pid_file = $cdir/run/radosgw.pid
rgw_data = $cdir/rgw
rgw_frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
rgw_thread_pool_size = 64
rgw_init_timeout = $boot_timeout
# Free deleted data sooner so the in-RAM OSD doesn't grow over long suites.
rgw_gc_obj_min_wait = 60
rgw_gc_processor_period = 60
EOF

# Bounded wrapper for the ceph CLI tools; they otherwise wait forever for a monitor.
cctl() { timeout 30 "$@" -c "$conf"; }

# --- monitor ---------------------------------------------------------------
monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$cdir/monmap" \
  >"$cdir/log/monmaptool.out" 2>&1 || die "monmaptool failed (see $cdir/log/monmaptool.out)"
ceph-mon -c "$conf" --mkfs -i a --monmap "$cdir/monmap" >"$cdir/log/mon-mkfs.out" 2>&1 \
  || die "ceph-mon --mkfs failed (see $cdir/log/mon-mkfs.out)"
ceph-mon -c "$conf" -i a >"$cdir/log/mon.out" 2>&1 || die "ceph-mon failed to start"

# --- OSD (memstore) --------------------------------------------------------
osd_id=$(cctl ceph osd new "$osd_uuid" 2>"$cdir/log/osd-new.out") \
  || die "'ceph osd new' failed: monitor not reachable? (see $cdir/log/mon.a.log)"
[ "$osd_id" = "0" ] || die "unexpected OSD id '$osd_id'"
ceph-osd -c "$conf" --mkfs -i 0 --osd-uuid "$osd_uuid" >"$cdir/log/osd-mkfs.out" 2>&1 \
  || die "ceph-osd --mkfs failed (see $cdir/log/osd-mkfs.out)"
ceph-osd -c "$conf" -i 0 >"$cdir/log/osd.out" 2>&1 || die "ceph-osd failed to start"
until cctl ceph osd dump 2>/dev/null | grep -q '^osd\.0 up'; do
  check_deadline "osd.0 to come up"
  sleep 0.2
done

# --- user and storage classes (before radosgw starts) ----------------------
cctl radosgw-admin user create --uid vantu-test --display-name "vantu test user" \
  --access-key "$access_key" --secret-key "$secret_key" >"$cdir/log/user-create.out" 2>&1 \
  || die "radosgw-admin user create failed (see $cdir/log/user-create.out)"
for sc in $storage_classes; do
  [ "$sc" = STANDARD ] && continue
  cctl radosgw-admin zonegroup placement add --rgw-zonegroup default \
    --placement-id default-placement --storage-class "$sc" >>"$cdir/log/placement.out" 2>&1 \
    || die "adding storage class $sc to the zonegroup failed (see $cdir/log/placement.out)"
  cctl radosgw-admin zone placement add --rgw-zone default \
    --placement-id default-placement --storage-class "$sc" \
    --data-pool default.rgw.buckets.data >>"$cdir/log/placement.out" 2>&1 \
    || die "adding storage class $sc to the zone failed (see $cdir/log/placement.out)"
done

# --- radosgw ---------------------------------------------------------------
radosgw -c "$conf" -n client.rgw >"$cdir/log/radosgw.out" 2>&1 || die "radosgw failed to start"

# --- nginx fronts ----------------------------------------------------------
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user root;"
front() { # port server-header
  cat <<EOF
  server {
    listen 127.0.0.1:$1;
    location / {
      proxy_pass http://rgw;
      more_set_headers "Server: $2";
    }
  }
EOF
}
cat >"$nconf" <<EOF
# Generated by scripts/rgw/start.sh; private to this workdir.
load_module $headers_more;
$user_line
worker_processes 1;
pid $ndir/nginx.pid;
error_log $ndir/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log $ndir/logs/access.log;
  client_body_temp_path $ndir/tmp/client_body;
  proxy_temp_path $ndir/tmp/proxy;
  fastcgi_temp_path $ndir/tmp/fastcgi;
  uwsgi_temp_path $ndir/tmp/uwsgi;
  scgi_temp_path $ndir/tmp/scgi;
  server_tokens off;
  # Keep the request exactly as signed: no path rewriting, every header passed on.
  merge_slashes off;
  underscores_in_headers on;
  ignore_invalid_headers off;
  large_client_header_buffers 8 64k;
  client_max_body_size 0;
  keepalive_requests 100000;
  proxy_http_version 1.1;
  proxy_set_header Host \$http_host;
  proxy_set_header Connection "";
  proxy_request_buffering off;
  proxy_buffering off;
  proxy_max_temp_file_size 0;
  proxy_read_timeout 600s;
  proxy_send_timeout 600s;
  upstream rgw {
    server 127.0.0.1:$rgw_port;
    keepalive 64;
  }
$(front "$src_port" "$src_server")
$(front "$nuv_port" "$nuv_server")
}
EOF
nginx -q -t -c "$nconf" -p "$ndir" -e "$ndir/logs/error.log" >"$ndir/logs/configtest.out" 2>&1 \
  || die "nginx config test failed (see $ndir/logs/configtest.out)"
nginx -c "$nconf" -p "$ndir" -e "$ndir/logs/error.log" >"$ndir/logs/nginx.out" 2>&1 \
  || die "nginx failed to start (see $ndir/logs/error.log)"

# --- wait until every endpoint answers -------------------------------------
http_code() { curl -s -o /dev/null -m 2 -w '%{http_code}' "$1" || true; }
for url in "http://127.0.0.1:$rgw_port/" "http://127.0.0.1:$src_port/" "http://127.0.0.1:$nuv_port/"; do
  until [ "$(http_code "$url")" = 200 ]; do
    check_deadline "GET $url to answer 200"
    sleep 0.1
  done
done
curl -sI -m 2 "http://127.0.0.1:$nuv_port/" | grep -qi "^server: $nuv_server" \
  || die "NUV front does not send 'Server: $nuv_server'"

sc_list=STANDARD
for sc in $storage_classes; do [ "$sc" = STANDARD ] || sc_list+=",$sc"; done
cat >"$wd/endpoints.env" <<EOF
RGW_URL=http://127.0.0.1:$rgw_port
SRC_URL=http://127.0.0.1:$src_port
NUV_URL=http://127.0.0.1:$nuv_port
ACCESS_KEY=$access_key
SECRET_KEY=$secret_key
REGION=us-east-1
STORAGE_CLASSES=$sc_list
CEPH_CONF=$conf
EOF

started=1
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
printf 'rgw: up in %d.%01ds: rgw=http://127.0.0.1:%s src=http://127.0.0.1:%s nuv=http://127.0.0.1:%s access=%s secret=%s env=%s\n' \
  $((ms / 1000)) $((ms % 1000 / 100)) "$rgw_port" "$src_port" "$nuv_port" "$access_key" "$secret_key" "$wd/endpoints.env"
