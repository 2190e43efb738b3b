#!/usr/bin/env bash
# mediadrop.exe end to end under Wine, against the substitute media library
# server: for each case the exact bytes on standard output (CR LF included),
# exit status 0, and the calls the server received, in the order received.
#
#   windows_e2e.sh MEDIADROP_EXE WINE_RUN WINE_TEMPLATE COM_FAULT_SHIM
#
# WINE_RUN runs a program in the run's prefix, where the server is
# registered; WINE_TEMPLATE is the clean prefix the run's one was copied
# from, in which no server is registered; COM_FAULT_SHIM is the DLL that
# makes COM's set-up fail (com_fault_shim.cpp).
set -u
exe=$1 wine_run=$2 template=$3 shim=$4
export TZ=UTC

work=$(mktemp -d "${TMPDIR:-/tmp}/mediadrop-e2e.XXXXXX")
cleanup() {
  [ -d "$work/unregistered" ] && WINEPREFIX=$work/unregistered wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
wait_message='Please wait while the media is added to your iPod...'
search_failure() { printf 'Invalid File Handle. GetLastError reports %s\r\n' "$1"; }
# Command substitution would drop the line feed.
file_not_found=$(search_failure 2)$'\n'     # ERROR_FILE_NOT_FOUND
path_not_found=$(search_failure 3)$'\n'     # ERROR_PATH_NOT_FOUND
name_too_long=$(search_failure 206)$'\n'    # ERROR_FILENAME_EXCED_RANGE: over MAX_PATH

# The Windows spelling of a path on the Linux side: drive Z: is the root.
win() { local path=${1//\//\\}; printf 'Z:%s' "$path"; }

# What the server logs for a complete run on one target.
complete_log() {
  printf '%s\n' "CreatePlaylist $1" "QueryInterface IITUserPlaylist" "AddFile $2" "UpdateIPod" \
    "Release user playlist" "Release playlist" "Release status" "Release application"
}

# check NAME EXPECTED_STDOUT EXPECTED_LOG [ARGUMENT...]
#   EXPECTED_LOG holds the log's lines without the last line feed.
#   Runs the exe ($case_exe when set) with the arguments from $work (from
#   $case_dir when set),
#   with $fault as the server's fault case and $prefix as another Wine prefix;
#   the server logs to $work/NAME.log.
check() {
  local name=$1 expected_out=$2 expected_log=$3
  shift 3
  local out=$work/$name.out log=$work/$name.log
  (
    cd "${case_dir:-$work}" &&
      MEDIADROP_SERVER_LOG=$(win "$log") MEDIADROP_SERVER_FAULT=${fault:-} \
        MEDIADROP_WINE_PREFIX=${prefix:-} "$wine_run" "${case_exe:-$exe}" "$@" >"$out"
  )
  local status=$?
  [ -f "$log" ] || : >"$log"
  local ok=1
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: exit status $status"
    ok=0
  fi
  if ! cmp -s "$out" <(printf '%s' "$expected_out"); then
    echo "FAIL $name: standard output differs (expected, then got):"
    printf '%s' "$expected_out" | od -c | sed 's/^/  /'
    od -c "$out" | sed 's/^/  /'
    ok=0
  fi
  [ -n "$expected_log" ] && expected_log+=$'\n'
  if ! cmp -s "$log" <(printf '%s' "$expected_log"); then
    echo "FAIL $name: server log differs:"
    diff -u <(printf '%s' "$expected_log") "$log" | sed 's/^/  /'
    ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
  fi
}

# Fixtures, with write times set from the Linux side.
fx=$work/fx
mkdir -p "$fx/Live" "$fx/Café" "$fx/音楽" "$fx/empty" "$fx/stars/Bravo" "$fx/cjk/東京" "$fx/typed"
: >"$fx/Song.mp3"
: >"$fx/stars/Alpha" && touch -d '2020-01-01 10:00' "$fx/stars/Alpha"
touch -d '2022-06-01 10:00' "$fx/stars/Bravo"
: >"$fx/stars/Charlie" && touch -d '2021-03-01 10:00' "$fx/stars/Charlie"
: >"$fx/cjk/Older" && touch -d '2020-01-01 10:00' "$fx/cjk/Older"
touch -d '2023-01-01 10:00' "$fx/cjk/東京"
# Alpha sorts first but Bravo is newer: a runtime that expanded '*' would hand over Alpha.
: >"$fx/typed/Alpha" && touch -d '2020-01-01 10:00' "$fx/typed/Alpha"
: >"$fx/typed/Bravo" && touch -d '2021-01-01 10:00' "$fx/typed/Bravo"
F=$(win "$fx")
released='Release application'

check folder "$wait_message" "$(complete_log Live "$F\\Live")" "$F\\Live"
check file "$wait_message" "$(complete_log Song.mp3 "$F\\Song.mp3")" "$F\\Song.mp3"
check newest_entry "$wait_message" "$(complete_log Bravo "$F\\stars\\Bravo")" "$F\\stars\\*"
check forward_slashes "$wait_message" "$(complete_log Bravo "$F/stars/Bravo")" "$F/stars/*"
check accented_name "$wait_message" "$(complete_log Café "$F\\Café")" "$F\\Café"
check cjk_argument "$wait_message" "$(complete_log 音楽 "$F\\音楽")" "$F\\音楽"
check cjk_newest_entry "$wait_message" "$(complete_log 東京 "$F\\cjk\\東京")" "$F\\cjk\\*"
case_dir=$fx/typed check star_as_typed "$wait_message" "$(complete_log Bravo Bravo)" '*'
check only_first_argument "$wait_message" "$(complete_log Live "$F\\Live")" "$F\\Live" "$F\\Song.mp3"

# Two runs on one target: two servers (single use), two playlists of the same name.
check two_runs_first "$wait_message" "$(complete_log Live "$F\\Live")" "$F\\Live"
cp "$work/two_runs_first.log" "$work/two_runs_second.log"
check two_runs_second "$wait_message" "$(complete_log Live "$F\\Live")
$(complete_log Live "$F\\Live")" "$F\\Live"

# The server's faults: no call on a missing object, the same output, exit 0.
fault=CreatePlaylist check no_playlist "$wait_message" \
  "$(printf '%s\n' "CreatePlaylist Live" UpdateIPod "Release application")" "$F\\Live"
fault=QueryInterface check no_user_playlist "$wait_message" \
  "$(printf '%s\n' "CreatePlaylist Live" "QueryInterface IITUserPlaylist" UpdateIPod \
    "Release playlist" "Release application")" "$F\\Live"
fault=AddFile check add_fails "$wait_message" \
  "$(printf '%s\n' "CreatePlaylist Live" "QueryInterface IITUserPlaylist" "AddFile $F\\Live" \
    UpdateIPod "Release user playlist" "Release playlist" "Release application")" "$F\\Live"

# Search failures, with Wine's codes; the application object is still released.
check missing_file "$file_not_found" "$released" "$F\\Nope"
check missing_folder "$path_not_found" "$released" "$F\\NoFolder\\*"
check empty_argument "$path_not_found" "$released" ''
check trailing_backslash "$file_not_found" "$released" "$F\\Live\\"
check empty_star_folder "$file_not_found" "$released" "$F\\empty\\*"

# The length limit counts 8-bit units: 1023 goes on to the search (which
# refuses a path that long), 1024 ends silently.
long=Z:\\$(printf 'a%.0s' $(seq 1020))
check length_1023 "$name_too_long" "$released" "$long"
check length_1024 '' "$released" "${long}a"
# 1023 characters, but é takes two units in the UTF-8 code page: 1024 units.
check length_1024_units_in_1023_characters '' "$released" "${long:0:1022}é"

# No argument: the usage line alone; COM is not touched, so no server starts.
check no_argument 'Usage: mediadrop pathToFolderOrFiles' ''

# The class not registered at all: the run goes on without the library.
cp -a "$template" "$work/unregistered"
prefix=$work/unregistered check class_not_registered "$wait_message" '' "$F\\Live"

# COM's set-up and tear-down, seen through a copy of the exe whose ole32.dll
# and USER32.dll imports go to the shim (exactly one of each name is in the
# exe): a complete run starts with CoInitialize and ends with CoUninitialize;
# when COM cannot be set up there is the message box, nothing on the
# console, no object and no CoUninitialize, and the exit status is 0.
mkdir "$work/shimmed"
cp "$shim" "$work/shimmed/fkole.dll"
cp "$shim" "$work/shimmed/fkuser.dll"
if perl -0777 -pe '(s/ole32\.dll\0/fkole.dll\0/g == 1 && s/USER32\.dll\0/fkuser.dll\0/g == 1)
                   or die "import names not found once each\n"' "$exe" >"$work/shimmed/mediadrop.exe"; then
  case_exe=$work/shimmed/mediadrop.exe check com_calls_of_a_complete_run "$wait_message" \
    "$(printf '%s\n' 'CoInitialize 0x00000000' CoCreateInstance \
      "$(complete_log Live "$F\\Live")" CoUninitialize)" "$F\\Live"
  fault=CoInitialize case_exe=$work/shimmed/mediadrop.exe check com_setup_fails '' \
    "$(printf '%s\n' 'CoInitialize 0x80010106' \
      "MessageBoxA owner=none text=Can't initialize COM caption=CoInitialize error style=0x30")" \
    "$F\\Live"
else
  echo "FAIL com_setup_fails: cannot rename the imports of $exe"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
