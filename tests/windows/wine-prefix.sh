#!/usr/bin/env bash
# The Wine prefix of one test run.
#
#   wine-prefix.sh setup TEMPLATE PREFIX SERVER_EXE
#       makes TEMPLATE once per build tree (wineboot, about 10 s), copies it
#       to a fresh PREFIX (cp -a, under a second) and registers the
#       substitute media library server in it
#   wine-prefix.sh teardown PREFIX
#       stops the prefix's wineserver and everything it runs
#
# Copies, never hard links: Wine rewrites its registry files in place.
set -euo pipefail

export WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' LC_ALL=C.UTF-8

stop() {
  [ -d "$1" ] && WINEPREFIX=$1 wineserver -k 2>/dev/null || true
}

case "$1" in
setup)
  template=$2 prefix=$3 server=$4
  mkdir -p "$(dirname "$template")"
  if [ ! -f "$template/.mediadrop-ready" ]; then
    rm -rf "$template"
    # Wine's own output goes to files: its background processes inherit
    # the descriptors and would hold CTest's pipes open.
    WINEPREFIX=$template wineboot -i >"$template.log" 2>&1
    WINEPREFIX=$template wineserver -w
    touch "$template/.mediadrop-ready"
  fi
  stop "$prefix"
  rm -rf "$prefix"
  cp -a "$template" "$prefix"
  : >"$prefix.stderr"
  # One wineserver for the whole run, started here so that it holds none of
  # the tests' descriptors; teardown stops it.
  WINEPREFIX=$prefix wineserver -p >>"$prefix.stderr" 2>&1
  if ! WINEPREFIX=$prefix wine "$server" /RegServer >>"$prefix.stderr" 2>&1; then
    echo "registering $server in $prefix failed:" >&2
    cat "$prefix.stderr" >&2
    exit 1
  fi
  echo "Wine prefix $prefix ready, substitute server registered"
  ;;
teardown)
  stop "$2"
  ;;
*)
  echo "usage: wine-prefix.sh setup TEMPLATE PREFIX SERVER_EXE | teardown PREFIX" >&2
  exit 2
  ;;
esac
