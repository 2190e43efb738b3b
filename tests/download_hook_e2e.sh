#!/usr/bin/env bash
# The README's hook for aria2, as a user sets it up: Debian's aria2c fetches
# a track from an HTTP server on 127.0.0.1 that this test starts, runs the
# hook when the download completes, and the track lands on a simulated iPod;
# the hook's log holds the run's summary on a line of its own. The man page
# gives the same script. Then the README's cron line for a watched folder.
# download_hook_e2e.sh README MAN_PAGE MEDIADROP SIMULATED_IPOD LAME PYTHON3
set -euo pipefail
readme=$1 manPage=$2 mediadrop=$3 simulated=$4 lame=$5 python=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/mediadrop-hook-XXXXXX")
server=
cleanup()
{
	[ -z "$server" ] || kill "$server" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
fail()
{
	echo "download_hook_e2e: $*" >&2
	exit 1
}

# readmeBlock TEXT: the indented block that follows the first README line
# holding TEXT, as it is to be typed.
readmeBlock()
{
	awk -v text="$1" '
		!found && index($0, text) { found = 1; next }
		found && !started && /^$/ { next }
		found && /^    / { started = 1; sub(/^    /, ""); print; next }
		started { exit }' "$readme"
}
script=$(readmeBlock '`~/.local/bin/mediadrop-aria2`')
command=$(readmeBlock 'start aria2 with it')
[[ $script == '#!/bin/sh'* ]] || fail "the README gives no script for aria2: '$script'"
[[ $command == 'aria2c '*URL* ]] || fail "the README gives no aria2c line: '$command'"

# the man page's copy, its roff escapes undone
manScript=$(awk '
	!found && /mediadrop\\-aria2$/ { found = 1; next }
	found && /^\.nf$/ { inside = 1; next }
	inside && /^\.fi$/ { exit }
	inside { print }' "$manPage" | sed 's/\\-/-/g')
[ "$manScript" = "$script" ] || fail "the man page's script for aria2 is not the README's:
$manScript"

# The user's side: a home holding the script, mediadrop on the PATH.
export HOME=$work/home
mkdir -p "$HOME/.local/bin" "$work/bin" "$work/served" "$work/Downloads"
printf '%s\n' "$script" >"$HOME/.local/bin/mediadrop-aria2"
chmod +x "$HOME/.local/bin/mediadrop-aria2"
ln -s "$(realpath "$mediadrop")" "$work/bin/mediadrop"
export PATH=$work/bin:$PATH IPOD_MOUNTPOINT=$work/ipod MEDIADROP_NO_NOTIFY=1
"$simulated" init "$IPOD_MOUNTPOINT" >/dev/null

# The track, served over HTTP; a name with spaces, as downloads have.
head -c $((44100 * 2 * 2)) /dev/zero |
	"$lame" --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m -b 128 \
		--tt "Night Drive" --ta "The Hook Band" - "$work/served/01 Night Drive.mp3" 2>/dev/null
"$python" -c '
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()' "$work/served" >"$work/port" &
server=$!
for _ in $(seq 100); do
	[ -s "$work/port" ] && break
	sleep 0.1
done
port=$(cat "$work/port")
[ -n "$port" ] || fail "the HTTP server did not start"

url="http://127.0.0.1:$port/01%20Night%20Drive.mp3"
(cd "$work/Downloads" && eval "${command/URL/\"\$url\"}") >"$work/aria2.log" 2>&1 ||
	{ cat "$work/aria2.log"; fail "aria2c failed"; }
[ -f "$work/Downloads/01 Night Drive.mp3" ] || { cat "$work/aria2.log"; fail "aria2c saved no track"; }

# aria2 starts the hook and does not wait for it
log=$HOME/mediadrop.log
for _ in $(seq 300); do
	grep -q "summary:" "$log" 2>/dev/null && break
	sleep 0.1
done
[ -f "$log" ] || fail "the hook wrote no log at $log"
sed 's/^/  | /' "$log"
grep -qx 'mediadrop: summary: 1 track added to the playlist "01 Night Drive.mp3" on the iPod .*, 0 already there, 0 skipped' "$log" ||
	fail "the log holds no summary of the one track on a line of its own"
grep -qx 'Please wait while the media is added to your iPod\.\.\.' "$log" ||
	fail "the wait message is not on a line of its own"
[ "$("$simulated" count "$IPOD_MOUNTPOINT")" = "1 1 1" ] ||
	fail "the iPod holds $("$simulated" count "$IPOD_MOUNTPOINT") (tracks, playlists, files), not 1 1 1"
"$simulated" show "$IPOD_MOUNTPOINT" | grep -q "Night Drive | The Hook Band" || fail "the iPod has no Night Drive"

# The README's cron line for a watched folder, as cron runs it (sh -c):
# its first look only marks the time, a new download is added at the next,
# and a look with nothing new runs nothing.
cron=$(grep -m1 '^    \*/5 \* \* \* \* ' "$readme" | sed 's/^    \*\/5 \* \* \* \* //')
[ -n "$cron" ] || fail "the README gives no cron line"
mkdir "$HOME/Downloads"
summaries()
{
	grep -c "summary:" "$log" || true
}
sh -c "$cron" || true # its status when nothing is new is not a failure
[ "$(summaries)" = 1 ] || fail "the cron line's first look ran mediadrop"
sleep 1.1 # past the second of the mark
head -c $((44100 * 2 * 3)) /dev/zero |
	"$lame" --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m -b 128 \
		--tt "Slow Song" --ta "The Hook Band" - "$HOME/Downloads/02 Slow Song.mp3" 2>/dev/null
sh -c "$cron" || true
grep -qx 'mediadrop: summary: 1 track added to the playlist "02 Slow Song.mp3" on the iPod .*' "$log" ||
	{ sed 's/^/  | /' "$log"; fail "the cron line did not add the new download"; }
sh -c "$cron" || true
[ "$(summaries)" = 2 ] || fail "the cron line ran again with nothing new"
[ "$("$simulated" count "$IPOD_MOUNTPOINT")" = "2 2 2" ] ||
	fail "the iPod holds $("$simulated" count "$IPOD_MOUNTPOINT") (tracks, playlists, files), not 2 2 2"
echo "download_hook_e2e: ok"
