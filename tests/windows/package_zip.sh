#!/usr/bin/env bash
# The zip a Windows user downloads, made by cpack from this build: named
# after the version, one folder holding the exe and README.txt and nothing
# else, and the exe in it carries the version resource.
# package_zip.sh CPACK BUILD_DIR WINE_RUN VERSION_INFO_TEST VERSION
set -euo pipefail
cpack=$1 build=$2 wineRun=$3 versionTest=$4 version=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/mediadrop-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log"; echo "package_zip: cpack failed"; exit 1; }
name=mediadrop-$version-win32
zip=$work/out/$name.zip
[[ -f $zip ]] || { ls -R "$work/out"; echo "package_zip: no $name.zip"; exit 1; }

listed=$(cd "$work" && cmake -E tar tf "$zip" | sort | tr '\n' ' ')
expected="$name/README.txt $name/mediadrop.exe "
[[ $listed == "$expected" ]] || { echo "package_zip: the zip holds '$listed', not '$expected'"; exit 1; }

mkdir "$work/unzipped"
(cd "$work/unzipped" && cmake -E tar xf "$zip")
grep -q "mediadrop pathToFolderOrFiles" "$work/unzipped/$name/README.txt" ||
	{ echo "package_zip: README.txt is not the tool's"; exit 1; }
"$wineRun" "$versionTest" "$work/unzipped/$name/mediadrop.exe"
echo "package_zip: ok"
