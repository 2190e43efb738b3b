#!/usr/bin/env bash
# Without FFmpeg's libraries (their loading refused by a preloaded library),
# a folder of an mp3 and a FLAC: the mp3 is added, the FLAC skipped with the
# reason, and the run ends as usual.
# without_ffmpeg_e2e.sh MEDIADROP SIMULATED_IPOD REFUSE_FFMPEG LAME FLAC
set -euo pipefail
mediadrop=$1 simulated=$2 refuse=$3 lame=$4 flac=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/mediadrop-noffmpeg-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail()
{
	echo "without_ffmpeg_e2e: $*" >&2
	sed 's/^/  | /' "$work/log" >&2 || true
	exit 1
}

mkdir "$work/Album"
head -c 88200 /dev/zero | "$lame" --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m \
	--tt "Plays" - "$work/Album/01 Plays.mp3" 2>/dev/null
head -c 176400 /dev/zero | "$flac" --silent --force-raw-format --endian=little --sign=signed \
	--channels=2 --bps=16 --sample-rate=44100 -T "TITLE=Needs Converting" -o "$work/Album/02 Needs Converting.flac" -
"$simulated" init "$work/ipod" >/dev/null

status=0
IPOD_MOUNTPOINT=$work/ipod MEDIADROP_NO_NOTIFY=1 LD_PRELOAD=$refuse "$mediadrop" "$work/Album" >"$work/log" 2>&1 ||
	status=$?
[ "$status" = 0 ] || fail "mediadrop ended with status $status"
grep -q "skipped .*02 Needs Converting.flac: not converted: cannot load FFmpeg's libav" "$work/log" ||
	fail "the FLAC was not skipped for want of FFmpeg"
grep -q "summary: 1 track added to the playlist \"Album\" .*, 0 already there, 1 skipped" "$work/log" ||
	fail "the mp3 was not added"
[ "$("$simulated" count "$work/ipod")" = "1 1 1" ] || fail "the iPod holds $("$simulated" count "$work/ipod")"
echo "without_ffmpeg_e2e: ok"
