#!/usr/bin/env bash
# Runs a Windows test program under wine where the local CA service's test root
# (CA_SERVICE_ROOT) is trusted. Wine builds its ROOT store from the host's certificate
# bundle alone, once per wine session: the program runs in a mount namespace of its
# own, where the bundle is a copy that also holds the root, and in a wine prefix of its
# own, whose session reads that copy. Nothing outside the program sees the root.
#   with_test_root.sh WINE_RUN PROGRAM [ARGS...]
# A mount namespace needs root (CI runs as root): elsewhere, and when the tests are
# only listed, the program runs as it is (and the tests that need the root skip).
set -euo pipefail
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
if [ -z "${CA_SERVICE_ROOT:-}" ] || [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2> /dev/null; then
  exec "$@"
fi
work=$(mktemp -d /tmp/ormelid-test-root.XXXXXX)
export WINEPREFIX=$work/wine
trap '/usr/lib/wine/wineserver -k 2> /dev/null || true; rm -rf "$work"' EXIT
cat /etc/ssl/certs/ca-certificates.crt "$CA_SERVICE_ROOT" > "$work/bundle.crt"
ORMELID_TEST_ROOT_TRUSTED=1 unshare --mount --propagation private bash -c '
  mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' _ "$work/bundle.crt" "$@"
