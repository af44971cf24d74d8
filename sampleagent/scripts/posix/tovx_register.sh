#!/bin/sh
# tovx_register.sh install|remove: registers this installation (the folder
# above this script) where the programs look for it, or removes that.
#   install: HKLM\SOFTWARE\ZENTRAK\TovexAgent\1\PathName, value Path00 =
#            the installation directory; the uninstall entry; etc/amc_iid
#            (the installation ID) when there is none yet.
#   remove:  stops and deletes the service, runs tovx_util -cleanup -s and
#            removes the product key.
# The registry is tovx's own (TOVX_REGISTRY, by default /var/lib/tovx/registry).
set -u
bin=$(cd "$(dirname "$0")" && pwd) || exit 2
dir=$(dirname "$bin")
reg=$bin/tovx_reg
product='HKLM\SOFTWARE\ZENTRAK\TovexAgent'
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{3C1F9A2E-7B44-4D0A-9E61-5A2B8C7D0F13}'
version=$(sed -n 's/^version\.marketing=//p' "$dir/etc/amc_version.properties")

# As root the tree is the service's, whose daemon runs its programs as
# root and refuses a tree anyone else may change: said here, with the
# fix, before anything is registered. Every folder above it must be
# root's too (a sticky one of root's, as /tmp, keeps others' hands off).
unsafe_for_root() {
  real=$(cd "$dir" && pwd -P) || return 1
  bad=$(find "$real" ! -type l \( ! -user 0 -o -perm /022 \) -printf '  %p (owner %u, mode %m)\n' 2>&1 | head -20)
  above=
  p=$real
  while [ "$p" != / ]; do
    p=$(dirname "$p")
    set -- $(stat -c '%u %a %U' "$p") || return 1
    mode=$((0$2))
    if [ "$1" != 0 ] || { [ $((mode & 022)) != 0 ] && [ $((mode & 01000)) = 0 ]; }; then
      above="$above  $p (owner $3, mode $2)
"
    fi
  done
  [ -z "$bad$above" ] && return 1
  echo "tovx: $real cannot be the service's: its daemon runs it as root, and others may change it." >&2
  if [ -n "$bad" ]; then
    echo "Not root's, or writable by others:" >&2
    printf '%s\n' "$bad" >&2
    echo "Give it to root and let nobody else write it, then install again:" >&2
    echo "  chown -R root: '$real' && chmod -R go-w '$real'" >&2
  fi
  if [ -n "$above" ]; then
    echo "Folders above it that others may change (give them to root, chmod go-w, or move the tree to a folder of root's such as /opt):" >&2
    printf '%s' "$above" >&2
  fi
  return 0
}

case ${1:-} in
  install)
    if [ "$(id -u)" = 0 ] && unsafe_for_root; then
      exit 2
    fi
    "$reg" add "$product\\1\\PathName" /v Path00 /t REG_SZ /d "$dir" /f >/dev/null || exit 2
    "$reg" add "$uninstall" /v DisplayName /t REG_SZ /d "TOVX Agent" /f >/dev/null &&
      "$reg" add "$uninstall" /v DisplayVersion /t REG_SZ /d "$version" /f >/dev/null &&
      "$reg" add "$uninstall" /v InstallLocation /t REG_SZ /d "$dir" /f >/dev/null || exit 2
    if [ ! -s "$dir/etc/amc_iid" ]; then
      id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
      printf '%s\n' "$id" >"$dir/etc/amc_iid" || exit 2
    fi
    echo "tovx: $dir registered" ;;
  remove)
    "$bin/tovx_svcctl" stop -f >/dev/null 2>&1
    "$bin/tovx_svcctl" deleteservice >/dev/null 2>&1
    "$bin/tovx_util" -cleanup -s
    "$reg" delete "$product\\1\\PathName" /f >/dev/null 2>&1
    "$reg" delete "$product\\1" /f >/dev/null 2>&1
    "$reg" delete "$product" /f >/dev/null 2>&1
    "$reg" delete 'HKLM\SOFTWARE\ZENTRAK' /f >/dev/null 2>&1
    rm -f "$dir/etc/amc_iid"
    echo "tovx: $dir no longer registered" ;;
  *)
    echo "usage: tovx_register.sh install|remove" >&2
    exit 1 ;;
esac
