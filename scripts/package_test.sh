#!/usr/bin/env bash
# Builds the Debian package from a configured and built build folder, checks
# it with lintian (no error, no warning), installs it with dpkg, runs the
# installed programs and removes it again.
# Exits 77 (CTest's skip) with the reason when dpkg cannot be used here: not
# root, no cpack/dpkg/man/lintian, or a vantu package installed already (a system's
# own installation is never replaced by a test).
#
# Usage: scripts/package_test.sh <build dir>
set -euo pipefail
build=${1:?usage: $0 <build dir>}
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps man lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install_deps.sh installs it)"
done
if dpkg-query -W -f='${Status}' vantu 2>/dev/null | grep -q installed; then
  skip "a vantu package is installed already; not replacing it"
fi

work=$(mktemp -d)
installed=0
cleanup() {
  [ "$installed" -eq 1 ] && dpkg -r vantu >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb="$work/vantu_${version}_amd64.deb"
[ -f "$deb" ] || { echo "no package $deb"; ls "$work"; exit 1; }

fail() { echo "FAILED: $*"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libcurl4 libssl3 libgrpc++ libprotobuf; do
  [[ $depends == *"$lib"* ]] || fail "the package does not depend on $lib"
done
if ! out=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
  echo "$out"
  fail "lintian reports errors or warnings"
fi
[ -z "$out" ] || echo "$out"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/vantu ./usr/bin/vantu-shard ./usr/bin/vantu-verify ./usr/share/man/man1/vantu.1.gz \
  ./usr/share/man/man1/vantu-verify.1.gz ./usr/lib/vantu/run-shard \
  ./usr/share/doc/vantu/copyright ./usr/share/doc/vantu/changelog.gz \
  ./usr/share/bash-completion/completions/vantu ./usr/share/bash-completion/completions/vantu-shard \
  ./usr/share/bash-completion/completions/vantu-verify; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in the package"
done

# A lock held by another dpkg run is not this package's fault.
if ! out=$(dpkg -i "$deb" 2>&1); then
  grep -qi "lock" <<<"$out" && skip "the dpkg database is locked by another process"
  echo "$out"
  fail "dpkg -i"
fi
installed=1
[ "$(/usr/bin/vantu version)" = "vantu v2.0.0" ] || fail "/usr/bin/vantu version printed '$(/usr/bin/vantu version)'"
/usr/bin/vantu-shard --help | grep -q "vantu-shard plan" || fail "/usr/bin/vantu-shard --help"
/usr/bin/vantu-verify --help | grep -q "usage: vantu-verify" || fail "/usr/bin/vantu-verify --help"
# Slim container images tell dpkg to leave manual pages out.
if grep -qs "^path-exclude.*/usr/share/man" /etc/dpkg/dpkg.cfg.d/*; then
  echo "NOTE: dpkg excludes /usr/share/man here; manual page not checked"
else
  page=$(man -w vantu) || fail "man -w vantu"
  [ "$page" = /usr/share/man/man1/vantu.1.gz ] || fail "man -w vantu found $page"
  man -w vantu-shard >/dev/null || fail "man -w vantu-shard"
  man -w vantu-verify >/dev/null || fail "man -w vantu-verify"
fi
bash -c 'source /usr/share/bash-completion/completions/vantu; COMP_WORDS=(vantu st); COMP_CWORD=1; _vantu
         [ "${COMPREPLY[*]}" = "start stop" ]' || fail "bash completion of 'vantu st'"

dpkg -r vantu >/dev/null || fail "dpkg -r"
installed=0
for path in /usr/bin/vantu /usr/bin/vantu-shard /usr/bin/vantu-verify /usr/share/man/man1/vantu.1.gz; do
  [ ! -e "$path" ] || fail "$path is left after dpkg -r"
done
echo "package $(basename "$deb") built, installed, run and removed"
