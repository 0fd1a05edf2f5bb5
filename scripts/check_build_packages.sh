#!/usr/bin/env bash
# Checks that every library and program the CMake files require comes from a
# Debian package named in scripts/build_packages.txt (or an essential one),
# so that the list deploy/Containerfile installs builds the tree. Each
# requirement is traced to the file the configured build found and from
# there to its package with dpkg -S. Exits 77 (CTest's skip) without dpkg.
#
# Usage: scripts/check_build_packages.sh <configured build dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: $0 <configured build dir>}
cache=$build/CMakeCache.txt
if ! command -v dpkg >/dev/null || ! command -v pkg-config >/dev/null; then
  echo "SKIPPED: no dpkg or pkg-config"
  exit 77
fi
[ -f "$cache" ] || { echo "no $cache"; exit 1; }

listed=" $(grep -v '^#' "$root/scripts/build_packages.txt" | tr -s ' \n' '  ') "
cached() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1; }

# requirement<TAB>file it was found as, one line each.
found_files() {
  local line name
  while read -r line; do
    case $line in
      find_program\(*)
        name=$(sed -E 's/find_program\(([A-Za-z0-9_]+) .*/\1/' <<<"$line")
        printf '%s\t%s\n' "$name" "$(cached "$name")" ;;
      pkg_check_modules\(*)
        for name in $(sed -E 's/pkg_check_modules\([A-Za-z0-9_]+ (REQUIRED )?(IMPORTED_TARGET )?([^)]*)\).*/\3/' <<<"$line"); do
          printf '%s\t%s\n' "$name" "$(pkg-config --path "$name" || true)"
        done ;;
      find_package\(*)
        name=$(sed -E 's/find_package\(([A-Za-z0-9_]+).*/\1/' <<<"$line")
        case $name in
          Threads) continue ;;   # the C library's
          PkgConfig) printf '%s\t%s\n' "$name" "$(cached PKG_CONFIG_EXECUTABLE)"; continue ;;
        esac
        local dir file
        dir=$(cached "${name}_DIR")
        file=$(ls "$dir"/*[Cc]onfig.cmake 2>/dev/null | head -n 1 || true)
        # A find module's result: the library it found.
        [ -n "$file" ] || file=$(sed -nE "s/^${name^^}_([A-Z]+_)?LIBRARY(_RELEASE)?:FILEPATH=(\/.*)/\3/p" "$cache" | head -n 1)
        printf '%s\t%s\n' "$name" "$file" ;;
    esac
  done < <(cat "$root/CMakeLists.txt" "$root/cmake/"*.cmake "$root/tests/CMakeLists.txt" |
           grep -E '^\s*(find_package|pkg_check_modules|find_program)\(.*REQUIRED' | sed -E 's/^\s+//')
}

# The package of a file: as named (a development symlink), as resolved, or
# under the merged /usr's older path (/bin, /lib) that dpkg records.
owner() {
  local path
  for path in "$1" "$(realpath "$1")" "${1#/usr}"; do
    dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1 | grep . && return
  done
  return 0
}

missing=0
while IFS=$'\t' read -r name file; do
  if [ -z "$file" ] || [ ! -e "$file" ]; then
    echo "FAILED: cannot tell which file CMake found for $name"; missing=1; continue
  fi
  package=$(owner "$file")
  if [ -z "$package" ]; then
    echo "FAILED: $name ($file) belongs to no Debian package"; missing=1
  elif [[ $listed != *" $package "* ]] && [ "$(dpkg-query -W -f='${Essential}' "$package")" != yes ]; then
    echo "FAILED: $name comes from $package, which scripts/build_packages.txt does not list"; missing=1
  else
    echo "ok: $name from $package"
  fi
done < <(found_files)
exit $missing
