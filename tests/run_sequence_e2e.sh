#!/usr/bin/env bash
# The built tool end to end: standard output byte for byte, the exit status,
# and the calls that the recording server received, in order.
#   run_sequence_e2e.sh MEDIADROP_WITHOUT_SERVER MEDIADROP_RECORDING
set -u
plain=$1
recorder=$2
export TZ=UTC LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=0
failed=0

wait_message='Please wait while the media is added to your iPod...'
# The search-failure message as a printf format, for the code given.
search_failure() { echo "Invalid File Handle. GetLastError reports $1\\n"; }

# check NAME EXPECTED_STDOUT(printf format) EXPECTED_LOG -- COMMAND...
check() {
	local name=$1 expected=$2 log=$3
	shift 4
	count=$((count + 1))
	rm -f "$work/log"
	MEDIADROP_RECORDING_LOG="$work/log" "$@" >"$work/out" 2>"$work/err"
	local rc=$?
	printf "$expected" >"$work/expected"
	printf '%s' "$log" >"$work/expected-log"
	[ -e "$work/log" ] || : >"$work/log"
	if [ -n "$log" ]; then printf '\n' >>"$work/expected-log"; fi
	if [ $rc -ne 0 ] || ! cmp -s "$work/out" "$work/expected" ||
		! cmp -s "$work/log" "$work/expected-log"; then
		failed=$((failed + 1))
		echo "FAIL: $name (exit $rc)"
		diff -u "$work/expected" "$work/out" | sed 's/^/  stdout /'
		diff -u "$work/expected-log" "$work/log" | sed 's/^/  calls  /'
		sed 's/^/  stderr /' "$work/err"
	else
		echo "ok: $name"
	fi
}

# A text's length in UTF-16 units, as the library is given it.
units() { echo $(($(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | wc -c) / 2)); }

# The calls of a complete run on a target: playlist name, then path.
complete() {
	local name=$1 path=$2
	printf '%s\n' "CreateInstance IiTunes" "CreatePlaylist $name ($(units "$name"))" \
		"QueryInterface IITUserPlaylist" "AddFile $path ($(units "$path"))" "UpdateIPod" \
		"Release playlist" "Release user playlist" "Release status" "Release app"
}
connected_only=$'CreateInstance IiTunes\nRelease app'

music=$work/Music
mkdir -p "$music/Live" "$work/Empty"
touch -d '2020-01-01 10:00' "$music/old.mp3"
touch -d '2023-05-01 10:00' "$music/.newer-than-old"
touch -d '2024-06-01 10:00' "$music/Live"
touch -d '2022-01-01 10:00' "$music/mid.txt"

long=$work/$(printf "d%.0s" $(seq 200))/$(printf 'a%.0s' $(seq 200))/$(printf 'b%.0s' $(seq 200))/$(printf 'c%.0s' $(seq 200))
mkdir -p "$long"
touch "$long/$(printf 'n%.0s' $(seq 200))"
pad() { # a path of exactly $1 characters below $work that does not exist
	local p="$long/x"
	while [ ${#p} -lt "$1" ]; do p="$p/$(printf 'p%.0s' $(seq $(($1 - ${#p} - 1 > 200 ? 200 : $1 - ${#p} - 1))))"; done
	printf '%s' "$p"
}
p1023=$(pad 1023)
p1024=$(pad 1024)
[ ${#p1023} -eq 1023 ] && [ ${#p1024} -eq 1024 ] || { echo "FAIL: fixture lengths"; exit 1; }

mkdir -p "$work/Accents"
touch -d '2020-01-01' "$work/Accents/plain"
touch -d '2024-01-01' "$work/Accents/Caf$(printf '\xc3\xa9')"

check "no argument" 'Usage: mediadrop pathToFolderOrFiles' "" -- "$recorder"
check "no argument, no server" 'Usage: mediadrop pathToFolderOrFiles' "" -- "$plain"
check "a folder" "$wait_message" "$(complete Live "$music/Live")" -- "$recorder" "$music/Live"
check "a file" "$wait_message" "$(complete old.mp3 "$music/old.mp3")" -- "$recorder" "$music/old.mp3"
check "two arguments: the second is ignored" "$wait_message" "$(complete Live "$music/Live")" \
	-- "$recorder" "$music/Live" "$music/old.mp3"
check "the newest entry of a folder" "$wait_message" "$(complete Live "$music/Live")" \
	-- "$recorder" "$music/*"
check "a trailing separator names the folder" "$wait_message" "$(complete Live "$music/Live")" \
	-- "$recorder" "$music/Live/"
check "a pattern in the last component" "$wait_message" "$(complete mid.txt "$music/mid.txt")" \
	-- "$recorder" "$music/*.txt"
cafe=Caf$(printf '\xc3\xa9')
check "a name outside ASCII" "$wait_message" \
	"$(complete "$cafe" "$work/Accents/$cafe")" \
	-- "$recorder" "$work/Accents/*"
check "an empty argument" "$(search_failure 2)" "$connected_only" -- "$recorder" ""
check "a missing path" "$(search_failure 2)" "$connected_only" -- "$recorder" "$work/absent"
check "a missing folder" "$(search_failure 2)" "$connected_only" -- "$recorder" "$work/absent/*"
check "a file used as a folder" "$(search_failure 20)" "$connected_only" \
	-- "$recorder" "$music/old.mp3/*"
check "an empty folder's newest entry" "$(search_failure 2)" "$connected_only" \
	-- "$recorder" "$work/Empty/*"
check "1023 characters reach the search" "$(search_failure 2)" "$connected_only" \
	-- "$recorder" "$p1023"
check "1024 characters end silently" "" "$connected_only" -- "$recorder" "$p1024"
check "a rewrite longer than the target path ends silently" "" "$connected_only" \
	-- "$recorder" "$long/*"
check "no server linked: the run goes on" "$wait_message" "" -- "$plain" "$music/*"
check "class not available: no call" "$wait_message" "" \
	-- env MEDIADROP_RECORDING_FAULT=no-class "$recorder" "$music/*"
check "no playlist: no call on it" "$wait_message" \
	$'CreateInstance IiTunes\nCreatePlaylist Live (4)\nUpdateIPod\nRelease app' \
	-- env MEDIADROP_RECORDING_FAULT=no-playlist "$recorder" "$music/*"

check "the wait message is out before the playlist is asked for" "$wait_message" \
	"$(complete Live "$music/Live" | sed "2i stdout holds ${#wait_message}")" \
	-- env MEDIADROP_RECORDING_STDOUT=1 "$recorder" "$music/Live"

echo "$((count - failed)) passed, $failed failed"
[ $failed -eq 0 ]
