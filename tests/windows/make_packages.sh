#!/usr/bin/env bash
# The packages that the installer tests install, made by scripts/package-windows from
# this build's ormelid.exe, unsigned, in ORMELID_PACKAGES:
#   current/  the build's version;
#   older/    the build's version with one more file, obsolete.txt, that a newer
#             version no longer ships;
#   newer/    the next patch version, made from the same build.
# Checked here: each package's name, the one line that says they are not signed, the
# Group Policy template beside them, and that a second run for the same commit gives
# the same bytes (again/).
#   make_packages.sh       (ORMELID_SOURCE, ORMELID_BUILD, ORMELID_PACKAGES in the environment)
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
packages=$ORMELID_PACKAGES
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ORMELID_BUILD/CMakeCache.txt")
newer_version=$(awk -F. '{ print $1 "." $2 "." $3 + 1 }' <<< "$version")
rm -rf "$packages"
mkdir -p "$packages"
# No key of the caller's: these packages are the unsigned ones.
unset ORMELID_SIGN_PKCS12 ORMELID_SIGN_PKCS11_KEY
# Every time in the packages is SOURCE_DATE_EPOCH's, as for a commit.
export SOURCE_DATE_EPOCH=1765000000

# Makes the packages of NAME/ with the options given; fails unless the last two lines
# name the MSI package and the installer of VERSION.
package() {
  local name=$1 package_version=$2
  shift 2
  "$ORMELID_SOURCE/scripts/package-windows" --from "$ORMELID_BUILD" "$@" "$packages/$name" \
    > "$packages/$name.log" 2>&1 || { cat "$packages/$name.log"; fail "package-windows failed for $name"; }
  [ "$(tail -n 2 "$packages/$name.log")" = "$packages/$name/ormelid-$package_version.msi
$packages/$name/ormelid-setup-$package_version.exe" ] || fail "$name: packages named: $(tail -n 2 "$packages/$name.log")"
  [ "$(grep -c 'not signed' "$packages/$name.log")" -eq 1 ] \
    && grep -qxF "package-windows: no signing key (ORMELID_SIGN_PKCS12 or ORMELID_SIGN_PKCS11_KEY): the packages are not signed" \
      "$packages/$name.log" || fail "$name: no line saying that the packages are not signed: $(cat "$packages/$name.log")"
}
package current "$version"
# The Group Policy template lies beside the packages, as it is in the source, and
# neither package installs it.
diff -r "$ORMELID_SOURCE/packaging/windows/policy" "$packages/current/PolicyDefinitions" \
  || fail "the Group Policy template beside the packages differs from packaging/windows/policy"
if grep -qiE '\.adm[xl]$' "$packages/current/files.txt"; then fail "the packages install the Group Policy template"; fi
echo "an obsolete file" > "$packages/obsolete.txt"
package older "$version" --add "$packages/obsolete.txt"
package newer "$newer_version" --version "$newer_version"

# The same commit gives the same bytes, whatever the files' times in the build tree.
touch "$ORMELID_BUILD/ui/program/ormelid.exe"
package again "$version"
for file in "ormelid-setup-$version.exe" "ormelid-$version.msi"; do
  cmp "$packages/current/$file" "$packages/again/$file" || fail "a second $file from the same build differs"
done
rm -rf "$packages/again"
echo "packages: $(cd "$packages/current" && stat -c '%n %s bytes' "ormelid-setup-$version.exe" "ormelid-$version.msi" | paste -sd ';'), reproducible"
