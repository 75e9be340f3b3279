# Sourced by the tests that run ormelid.exe under wine on a SoftHSM2 token: the token
# is made by Linux's SoftHSM2 in a folder of the work folder $work, which the DLL reads
# as well. $work/softhsm2.conf is the configuration for Linux's tools, and
# $work/softhsm2-win.conf the one for the program, named by its Windows path.
#   make_wine_token LABEL PIN [SO_PIN]
windows_path() { echo "Z:${1//\//\\}"; }

make_wine_token() {
  mkdir -p "$work/tokens"
  printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
  printf 'directories.tokendir = %s\\tokens\nobjectstore.backend = file\n' "$(windows_path "$work")" \
    > "$work/softhsm2-win.conf"
  SOFTHSM2_CONF=$work/softhsm2.conf softhsm2-util --init-token --free --label "$1" \
    --pin "$2" --so-pin "${3:-13579}" > /dev/null
}
