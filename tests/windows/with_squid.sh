#!/usr/bin/env bash
# Runs a Windows test program under wine beside squid, on a loopback port, which
# reaches ca.ormelid.test at 127.0.0.1 through a hosts file of its own:
#   with_squid.sh MODE WINE_RUN PROGRAM [ARGS...]
# MODE "open" lets every tunnel through; "ntlm" asks for an NTLM login first (squid's
# fake NTLM helper, which takes any well-formed login). The program finds the proxy in
# SQUID_PORT and its access log, as a Windows path, in SQUID_ACCESS_LOG.
set -euo pipefail
mode=$1; shift
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
squid=$(command -v squid || echo /usr/sbin/squid)
dir=$(mktemp -d /tmp/ormelid-squid.XXXXXX)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo "127.0.0.1 ca.ormelid.test" > "$dir/hosts"
case $mode in
  open) rules="http_access allow all" ;;
  ntlm) rules="auth_param ntlm program /usr/lib/squid/ntlm_fake_auth
auth_param ntlm children 2
acl users proxy_auth REQUIRED
http_access allow users
http_access deny all" ;;
  *) echo "with_squid.sh: unknown mode $mode" >&2; exit 2 ;;
esac
cat > "$dir/squid.conf" <<CONF
http_port 127.0.0.1:$port
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$dir/access.log
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir $dir
netdb_filename none
hosts_file $dir/hosts
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
$rules
CONF
touch "$dir/access.log"
# Started as root, squid runs as its own user, which writes the logs.
[ "$(id -u)" -ne 0 ] || chown -R proxy:proxy "$dir"
"$squid" -N -f "$dir/squid.conf" > "$dir/squid.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2> /dev/null; wait "$pid" 2> /dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && break
  kill -0 "$pid" 2> /dev/null || { cat "$dir/squid.out" "$dir/cache.log" >&2; exit 1; }
  sleep 0.1
done
SQUID_PORT=$port SQUID_ACCESS_LOG="Z:${dir//\//\\}\\access.log" "$@"
