#!/bin/sh
# Installs the build into a folder of its own and has systemd check the
# watcher's user unit there: its syntax, and that ExecStart names the
# installed program. verify_watcher_unit.sh BUILD WORK UNIT_DIR
set -eu
build=$1 work=$2 unitdir=$3
case $unitdir in
/*) echo "the unit folder $unitdir lies outside the prefix: not installed by a test"; exit 77 ;;
esac
if ! command -v systemd-analyze >/dev/null; then
	echo "no systemd-analyze (Debian: apt-get install systemd)"
	exit 77
fi
rm -rf "$work"
mkdir -p "$work/run"
chmod 700 "$work/run"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
unit=$work/prefix/$unitdir/mediadrop-watcher.service
grep -qx "ExecStart=$work/prefix/bin/mediadrop-watcher" "$unit"
# the man page the unit names is the one installed beside it, where man is there to look
man=--man=yes
command -v man >/dev/null || man=--man=no
MANPATH=$work/prefix/share/man XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify $man "$unit"
