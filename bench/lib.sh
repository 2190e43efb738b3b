# Shared by the benchmark scripts: the tool under test, a temporary work
# folder, the C helpers compiled into it, the checks every script makes
# before it times anything, and the table of medians and ratios.
# Settings from the environment:
#   MEDIADROP     the binary under test (default: build/native/mediadrop)
#   BENCH_RUNS    timed runs per command, all rounds together (default 30;
#                 the imports 12)
#   BENCH_WARMUP  warm-up runs per command and round (default 1)
#   BENCH_ROUNDS  rounds the runs are split into (default: one run a round)
#   BENCH_TMP     where the work folder goes (default: $TMPDIR or /tmp)
# shellcheck shell=bash

benchHere=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
benchRoot=$(cd "$benchHere/.." && pwd)

benchFail()
{
	echo "bench: $*" >&2
	exit 1
}

benchMediadrop()
{
	local bin=${MEDIADROP:-$benchRoot/build/native/mediadrop}
	[[ -x $bin ]] || benchFail "no mediadrop binary at $bin (build it, or set MEDIADROP)"
	(cd "$(dirname "$bin")" && echo "$PWD/$(basename "$bin")")
}

# Makes the work folder and removes it when the script ends, however it ends.
benchWorkFolder()
{
	benchWork=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/mediadrop-bench.XXXXXX")
	trap 'rm -rf "$benchWork"' EXIT
	mkdir "$benchWork/bin"
	# the runs neither land the user's pending adds nor keep their own there
	export XDG_DATA_HOME=$benchWork/data
}

# benchCompile NAME [LINK FLAGS...]: bench/NAME.c into $benchWork/bin/NAME.
benchCompile()
{
	local name=$1
	shift
	cc -O2 -Wall -Wextra -Werror -o "$benchWork/bin/$name" "$benchHere/$name.c" "$@" ||
		benchFail "cannot compile $name.c"
}

# The tests' and the demo's simulated iPod, as $benchWork/bin/sim_ipod.
benchSimulatedIpod()
{
	local source=$benchHere/../tests/ipod/simulated_ipod.cpp
	c++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$benchWork/bin/sim_ipod" "$source" \
		$(pkg-config --cflags --libs libgpod-1.0) || benchFail "cannot compile $source"
}

# benchNeed TOOL...: each tool is there, or the Debian package to install.
benchNeed()
{
	local tool package
	for tool; do
		case $tool in
		gnupod_addsong | mktunes | tunes2pod) package=gnupod-tools ;;
		setarch) package=util-linux ;;
		*) package=$tool ;;
		esac
		command -v "$tool" >/dev/null || benchFail "$tool is missing: apt-get install $package"
	done
}

benchMachine()
{
	echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr)"
	echo "work folder on: $(df -T "$benchWork" | awk 'NR == 2 { print $2 " (" $1 ")" }')"
}

# benchAdd NAME PREPARE COMMAND: one command for benchTime, run after
# PREPARE (untimed; "" for none) before each of its runs.
benchNames=() benchPrepares=() benchCommands=()
benchAdd()
{
	benchNames+=("$1")
	benchPrepares+=("${2:-true}")
	benchCommands+=("$3")
}

# benchTime JSON: hyperfine over the commands added, in BENCH_ROUNDS rounds
# (default: as many as the runs, one timed run per command and round), each
# round with the commands in a new random order and each timed run right
# behind a warm-up run of its own command. hyperfine alone runs all of one
# command before the next, and then a change in the machine's load, or what
# the command before left behind, falls on one command only: in blocks, the
# same binary measured 1.06x and 1.13x of the floor in two runs, and an
# identical build 6% slower than the other. JSON gets one result per
# command: every time of every round, their median, the mean user and
# system times, and how many runs failed. With benchTolerant set, a failed
# run is timed like the others instead of stopping everything (for a peer
# that fails now and then).
benchTime()
{
	local json=$1 rounds=${BENCH_ROUNDS:-${BENCH_RUNS:-30}} count=${#benchNames[@]} round runs i args
	runs=$(((${BENCH_RUNS:-30} + rounds - 1) / rounds))
	for ((round = 0; round < rounds; round++)); do
		args=()
		for i in $(shuf -i 0-$((count - 1))); do
			args+=(-n "${benchNames[i]}" --prepare "${benchPrepares[i]}" "${benchCommands[i]}")
		done
		hyperfine --style basic --warmup "${BENCH_WARMUP:-1}" --runs "$runs" \
			${benchTolerant:+--ignore-failure} \
			--export-json "$json.$round" "${args[@]}" >&2 || benchFail "hyperfine failed"
	done
	jq -s --args '[.[].results[]] as $all | {results: [$ARGS.positional[] as $name
		| [$all[] | select(.command == $name)] as $r
		| ($r | map(.times) | add | sort) as $t
		| ($t | length) as $n
		| {command: $name, times: $t,
		   median: (if $n % 2 == 1 then $t[($n - 1) / 2] else ($t[$n / 2 - 1] + $t[$n / 2]) / 2 end),
		   user: ($r | map(.user) | add / length),
		   system: ($r | map(.system) | add / length),
		   failed: ($r | map(.exit_codes[] | select(. != 0)) | length)}]}' \
		"${benchNames[@]}" < <(for ((round = 0; round < rounds; round++)); do cat "$json.$round"; done) >"$json" ||
		benchFail "cannot merge the rounds"
}

# benchFailures JSON: a line for each command that had failed runs.
benchFailures()
{
	jq -r '.results[] | select(.failed > 0)
		| "note: \(.command) failed in \(.failed) of its \(.times | length) timed runs, each counted as it ran"' \
		"$1" || benchFail "cannot read $1"
}

# benchMedian JSON NAME: the median in seconds of the command named NAME.
benchMedian()
{
	jq -e --arg name "$2" '.results[] | select(.command == $name) | .median' "$1" ||
		benchFail "no result named $2 in $1"
}

# benchTable JSON REF...: a table of every command's median, its mean user
# and system times, and its median's ratio to the median of each reference.
benchTable()
{
	local json=$1
	shift
	local header="| command | median (ms) | user (ms) | system (ms) |" rule="|---|---:|---:|---:|" ref
	for ref; do
		header+=" ratio to $ref |"
		rule+="---:|"
	done
	echo "$header"
	echo "$rule"
	jq -r --args '
		. as $all
		| [$ARGS.positional[] as $r | $all.results[] | select(.command == $r) | .median] as $refs
		| .results[]
		| . as $row
		| def ms: . * 1000 * 10 | round / 10;
		  "| \(.command) | \(.median | ms) | \(.user | ms) | \(.system | ms) |"
		  + ([$refs[] | if . > 0 then " \($row.median / . * 100 | round / 100) |" else " - |" end]
		     | join(""))
	' "$@" <"$json" || benchFail "cannot read $json"
}

# benchGoal WHAT VALUE LIMIT: one line saying whether VALUE is at most LIMIT.
benchGoal()
{
	awk -v what="$1" -v value="$2" -v limit="$3" 'BEGIN {
		printf "goal %s: %.3f, at most %s: %s\n", what, value, limit,
			value <= limit ? "met" : "MISSED"
	}'
}

# benchRatio JSON NAME REF: median of NAME over median of REF.
benchRatio()
{
	awk -v a="$(benchMedian "$1" "$2")" -v b="$(benchMedian "$1" "$3")" 'BEGIN { print a / b }'
}

# benchSameBytes SRC DEST: every file below DEST is byte for byte one of the
# files of SRC and every file of SRC is there once, whatever the names.
benchSameBytes()
{
	local src=$1 dest=$2
	cmp -s <(find "$src" -type f -exec md5sum {} + | cut -d' ' -f1 | sort) \
		<(find "$dest" -type f -exec md5sum {} + | cut -d' ' -f1 | sort)
}

# benchImportReady TRACKS: for the import benchmarks, checks that $mediadrop
# can import, makes the media of TRACKS tracks in $benchWork/media and the
# helper for a simulated iPod.
benchImportReady()
{
	benchNeed hyperfine jq lame pkg-config
	benchSimulatedIpod
	benchHasServer "$mediadrop" || benchFail "$mediadrop links no iPod server"
	"$benchHere/make-media" "$benchWork/media" "$1" || benchFail "cannot make the media"
}

# benchCheckImport IPOD TRACKS PLAYLISTS: the database names TRACKS tracks,
# each with its file, in PLAYLISTS playlists, and the iPod holds exactly the
# bytes of the media, each file once.
benchCheckImport()
{
	local ipod=$1 tracks=$2 playlists=$3 who=$4 counted
	counted=$("$benchWork/bin/sim_ipod" count "$ipod") || benchFail "$who left a database libgpod cannot read"
	[[ $counted == "$tracks $playlists $tracks" ]] ||
		benchFail "$who: the iPod holds '$counted' (tracks, playlists, files), not '$tracks $playlists $tracks'"
	benchSameBytes "$benchWork/media" "$ipod/iPod_Control/Music" ||
		benchFail "$who: the iPod's files are not the media's bytes, each once"
}

# benchHasServer BINARY: whether the binary links the iPod server. Pointed
# at a folder that is no iPod, the server says so on standard error and the
# run goes on as usual (it keeps the add, of an empty folder, in a library
# of the probe's own); a build without a server fails the creation silently.
# Needs $benchWork.
benchHasServer()
{
	local out err=$benchWork/probe.err probe=$benchWork/probe
	rm -rf "$probe" && mkdir -p "$probe/empty" || return 1
	out=$(XDG_DATA_HOME=$probe/data IPOD_MOUNTPOINT=/nonexistent/ipod "$1" "$probe/empty" 2>"$err") || return 1
	[[ $out == 'Please wait while the media is added to your iPod...' && -s $err ]]
}
