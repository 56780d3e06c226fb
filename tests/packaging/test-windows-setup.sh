#!/usr/bin/env bash
# The Windows setup program as a user meets it, in a fresh Wine prefix of this test's own
# (<build>/setup-test/prefix; its wineserver, and only that one, is ended at the end):
#   test-windows-setup.sh <build-windows folder> <version> <setup_probe.exe>
#                         <installed_start_probe.exe> <engine double WebView2Loader.dll>
#                         <node.exe 22.23.3>
# An older build of the setup program (made here from the same files, version 0.0.1) is installed
# silently, the user's data is written, an update is refused while the program runs and leaves
# everything as it was, the update then installs (files, shortcut, every "Installed apps" value,
# the data kept), the installed program finds its resources and runs as far as Wine allows, then,
# with the engine double standing in for the WebView2 Runtime, starts from the installed folder up
# to the Studio page and closes cleanly, and silent uninstalls keep the data (or remove it with
# /REMOVEDATA) and leave nothing else.
# Prints the install and uninstall times and the size of the setup program.
set -uo pipefail
build=$(cd "$1" && pwd)
version="$2"
probe="$3"
start_probe="$4"
engine_double="$5"
node22="$6"
root=$(cd "$(dirname "$0")/../.." && pwd)
setup="$build/packages/mervo-studio-${version}-setup.exe"
old_version=0.0.1
work="$build/setup-test"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
exit_running=3

if [ -z "${DISPLAY:-}" ]; then
  echo "no display: the installed program's message box needs one (run under scripts/with-display.sh)"
  exit 77
fi
[ -f "$setup" ] || { echo "no setup program $setup"; exit 1; }

# A fresh prefix, with a home of its own (Wine links the prefix's Desktop and other shell folders
# to the home's).
if [ -d "$work/prefix" ]; then WINEPREFIX="$work/prefix" "$wineserver" -k 2>/dev/null; fi
rm -rf "$work"
mkdir -p "$work/home"
export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
export WINEPREFIX="$work/prefix" HOME="$work/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k 2>/dev/null || true' EXIT

failures=0
check() {  # check <what> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); return 1; fi
}
equals() { [ "$1" == "$2" ] || { echo "     got '$1', want '$2'"; return 1; }; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
win() { "$wine" "$@" 2>/dev/null | tr -d '\r'; }
unix_path() { win winepath -u "$1"; }
windows_path() { win winepath -w "$1"; }

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\MervoStudio'
# installed_entry: the "Installed apps" entry as `reg query` lists it. A query that fails says
# so with Wine's own words, instead of reading as an entry without values.
installed_entry() {
  local listed status=0
  listed=$("$wine" reg query "$key" 2>"$work/reg-query.err") || status=$?
  [ "$status" -eq 0 ] || echo "     reg query failed (status $status): $(cat "$work/reg-query.err")" >&2
  printf '%s\n' "$listed" | tr -d '\r'
}
# reg_value <name> [entry]: the data of one value of the entry (read now when none is given;
# "" when missing).
reg_value() {
  sed -n "s/^ *$1 *REG_[A-Z]* *//p" <<<"${2:-$(installed_entry)}"
}

echo "setup program: $(du -k "$setup" | cut -f1) KiB ($setup)"
echo "building the older setup program $old_version"
# The older build: this build's distributable with a program that differs (bytes after its end,
# which Windows ignores) and a file the newer one does not have.
mkdir -p "$work/old-build/dist"
cp -a "$build/dist/mervo-studio" "$work/old-build/dist/"
printf 'older build' >>"$work/old-build/dist/mervo-studio/mervo-studio.exe"
printf 'only in the older build' >"$work/old-build/dist/mervo-studio/desktop-resources/old-only.txt"
if ! MERVO_NSIS_COMPRESSOR=none "$root/scripts/package-windows.sh" "$work/old-build" \
  "$old_version" "$work/old" >/dev/null; then
  echo "FAIL the older setup program could not be built"
  exit 1
fi
old_setup="$work/old/mervo-studio-${old_version}-setup.exe"

"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w
"$wineserver" -p
"$wine" wineboot </dev/null >/dev/null 2>&1
# A program that crashes ends, with Wine's report on its standard error, instead of waiting in a
# crash dialog for a user.
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  </dev/null >/dev/null 2>&1

local_app_data=$(win cmd /c echo %LOCALAPPDATA%)
app_data=$(win cmd /c echo %APPDATA%)
temp=$(unix_path "$(win cmd /c echo %TEMP%)")
install_win="$local_app_data\\Programs\\Mervo Studio"
install=$(unix_path "$install_win")
programs=$(unix_path "$app_data\\Microsoft\\Windows\\Start Menu\\Programs")
desktop=$(unix_path "$(win cmd /c echo %USERPROFILE%)\\Desktop")
data=$(unix_path "$app_data\\com.mervo.studio")
log="$temp/mervo-studio-setup.log"
dist="$build/dist/mervo-studio"

# setup_silently <setup> [switches...]: a silent install, timed; gives the setup's exit code.
install_time=""
setup_silently() {
  local setup_exe="$1" started status
  shift
  started=$(now)
  "$wine" "$setup_exe" /S "$@" </dev/null >/dev/null 2>"$work/setup-stderr.txt"
  status=$?
  install_time=$(seconds_since "$started")
  # A setup that ends at once with 1 was, so far, a program Wine lost as it started: what Wine
  # said then is kept in the output.
  [ "$status" -eq 0 ] || sed 's/^/     wine: /' "$work/setup-stderr.txt"
  return $status
}
# uninstall [switches...]: the silent uninstall of the "Installed apps" entry, timed until its
# last step is logged (the uninstaller goes on from a copy of itself once started).
uninstall_time=""
uninstall() {
  local started last="Removed the program, its shortcuts"
  started=$(now)
  [ "${1:-}" == /REMOVEDATA ] && last="Removed the Mervo Studio data"
  : >"$log"
  "$wine" "$install_win\\Uninstall Mervo Studio.exe" /S "$@" </dev/null >/dev/null 2>&1
  for _ in $(seq 1200); do grep -q "$last" "$log" && break; sleep 0.05; done
  uninstall_time=$(seconds_since "$started")
  grep -q "$last" "$log"
}
file_list() { (cd "$1" && find . -type f | sort); }
no_leftovers() { ! ls -d "$install".new "$install".old 2>/dev/null; }

echo "== install $old_version"
setup_silently "$old_setup"
check "the older setup program installs silently (exit 0)" equals "$?" 0
check "its \"Installed apps\" entry says $old_version" equals "$(reg_value DisplayVersion)" "$old_version"

# The user's work, saved before the update.
mkdir -p "$data/projects" "$data/media" "$data/sounds"
printf '{"name":"Summer trip","clips":[{"id":"c1","start":0,"end":12.5}]}' \
  >"$data/projects/Summer trip.json"
printf 'media bytes' >"$data/media/clip-1.mp4"
printf 'sound bytes' >"$data/sounds/rain.wav"
printf 'server started\n' >"$data/server.log"
(cd "$data" && find . -type f -exec md5sum {} + | sort -k2) >"$work/data.md5"
data_kept() { (cd "$data" && find . -type f -exec md5sum {} + | sort -k2) | diff "$work/data.md5" -; }

echo "== update while Mervo Studio runs"
exe_md5=$(md5sum <"$install/mervo-studio.exe")
check "the older program is installed" equals "$exe_md5" "$(md5sum <"$work/old-build/dist/mervo-studio/mervo-studio.exe")"
release="$work/release"
"$wine" "$probe" run "$install_win\\mervo-studio.exe" "$(windows_path "$work")\\release" \
  </dev/null >"$work/run-old.txt" 2>&1 &
probe_pid=$!
for _ in $(seq 900); do grep -q '^shown:' "$work/run-old.txt" && break; sleep 0.1; done
check "the installed program runs (its message box is up)" grep -q '^shown:' "$work/run-old.txt"
setup_silently "$setup"
status=$?
check "the update is refused while the program runs (exit $exit_running)" equals "$status" "$exit_running"
check "the log says why" grep -q "Mervo Studio is running" "$log"
check "the installation is as it was: version" equals "$(reg_value DisplayVersion)" "$old_version"
check "the installation is as it was: program" equals "$(md5sum <"$install/mervo-studio.exe")" "$exe_md5"
check "the installation is as it was: files" test -f "$install/desktop-resources/old-only.txt"
check "no half-replaced folder" no_leftovers
touch "$release"
wait "$probe_pid"
check "the program ends when its message box is closed" equals "$?" 0
sed 's/^/     /' "$work/run-old.txt"

echo "== update to $version"
: >"$log"
setup_silently "$setup"
check "the update installs silently (exit 0)" equals "$?" 0
echo "     install time: $install_time s"
check "the program files are the distributable's" \
  diff <({ file_list "$dist"; echo "./Uninstall Mervo Studio.exe"; } | sort) <(file_list "$install")
check "the program is this build's" cmp -s "$dist/mervo-studio.exe" "$install/mervo-studio.exe"
# FFmpeg's tools with what the LGPL asks to ship with them: the licence texts (FFmpeg's, and
# those of OpenH264 and dav1d built into it), the configure line and where the sources come from.
ffmpeg_files() {
  for f in bin/ffmpeg.exe bin/ffprobe.exe BUILD.txt licences/FFmpeg-COPYING.LGPLv2.1.txt \
    licences/OpenH264-LICENSE.txt licences/dav1d-COPYING.txt; do
    cmp -s "$dist/desktop-resources/ffmpeg/$f" "$install/desktop-resources/ffmpeg/$f" || return 1
  done
  local configure
  configure=$(grep '^  ./configure ' "$install/desktop-resources/ffmpeg/BUILD.txt") || return 1
  # The configure line itself, not the notes around it (which say which options it leaves out).
  grep -q -- '--enable-libopenh264' <<<"$configure" &&
    ! grep -Eq -- '--enable-(gpl|nonfree)' <<<"$configure"
}
check "FFmpeg's tools, licence texts and build notes are installed, LGPL only" ffmpeg_files
check "no file of the older build is left" test ! -e "$install/desktop-resources/old-only.txt"
check "no half-replaced folder" no_leftovers
check "the user's data is kept" data_kept
check "the Start menu shortcut" test -f "$programs/Mervo Studio.lnk"
check "the shortcut points at the program" \
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); p = sys.argv[2]
sys.exit(0 if p.encode("utf-16-le") in d or p.encode("latin-1") in d else 1)' \
  "$programs/Mervo Studio.lnk" "$install_win\\mervo-studio.exe"
check "no desktop shortcut unless asked" test ! -e "$desktop/Mervo Studio.lnk"
check "the log tells of the missing WebView2 Runtime and its download page" \
  grep -q "WebView2 Runtime is not installed.*https://developer.microsoft.com/microsoft-edge/webview2/" "$log"
size_kb=$(du -sk --apparent-size "$install" | cut -f1)
# One query for all of the entry's values: each Wine program started is one more chance for Wine
# to lose it as it starts, and that once read as an EstimatedSize of 0.
entry=$(installed_entry)
estimated=$(($(reg_value EstimatedSize "$entry")))
check "EstimatedSize is the folder's size ($estimated KB, folder $size_kb KB)" \
  test $((estimated * 100 / size_kb)) -ge 97 -a $((estimated * 100 / size_kb)) -le 103
while IFS='|' read -r name want; do
  check "\"Installed apps\" $name" equals "$(reg_value "$name" "$entry")" "$want"
done <<EOF
DisplayName|Mervo Studio
DisplayVersion|$version
Publisher|Mervo
DisplayIcon|$install_win\\mervo-studio.exe,0
InstallLocation|$install_win
UninstallString|"$install_win\\Uninstall Mervo Studio.exe"
QuietUninstallString|"$install_win\\Uninstall Mervo Studio.exe" /S
NoModify|0x1
NoRepair|0x1
EOF

echo "== the installed program"
"$wine" "$probe" resources "$install_win" </dev/null >"$work/resources.txt" 2>&1
check "it finds its desktop-resources in the installed folder, and they run" equals "$?" 0
sed 's/^/     /' "$work/resources.txt"
touch "$release"
"$wine" "$probe" run "$install_win\\mervo-studio.exe" "$(windows_path "$work")\\release" \
  </dev/null >"$work/run.txt" 2>&1
check "started from there it gets as far as Wine allows: the missing runtime's message box" \
  equals "$?" 0
sed 's/^/     /' "$work/run.txt"

echo "== the installed program, up to the Studio page"
# The WebView2 Runtime cannot exist under Wine: the engine double (tests/windows/engine_double)
# takes its place as the installed folder's WebView2Loader.dll, which is what the program loads
# the runtime through. The one swap of a shipped file: the installed desktop-resources\node.exe
# becomes the pinned node 22.23.3, because the shipped node.exe dies at start under Wine 8.
# Everything else runs as installed. Both files are put back afterwards, and the user's data is
# moved aside for this run (a first run) and back after it.
cp "$engine_double" "$install/WebView2Loader.dll"
cp "$node22" "$install/desktop-resources/node.exe"
mv "$data" "$work/data-aside"
# (The probe's own limits add up to about eight minutes; a probe that outlives them is ended.)
timeout -k 10 540 "$wine" "$start_probe" "$install_win" "$(windows_path "$work")\\start" \
  </dev/null >"$work/start.txt" 2>&1
status=$?
[ "$status" -eq 124 ] && echo "the probe did not end within 540 s" >>"$work/start.txt"
check "started from its installed folder it shows the Studio page and ends when closed" \
  equals "$status" 0
sed 's/^/     /' "$work/start.txt"
rm -rf "$data"
mv "$work/data-aside" "$data"
cp "$dist/WebView2Loader.dll" "$install/WebView2Loader.dll"
cp "$dist/desktop-resources/node.exe" "$install/desktop-resources/node.exe"

echo "== uninstall"
uninstall
check "the silent uninstall ends (exit 0 and its last step logged)" equals "$?" 0
echo "     uninstall time: $uninstall_time s"
check "the program folder is gone" test ! -e "$install"
check "the Start menu shortcut is gone" test ! -e "$programs/Mervo Studio.lnk"
check "the \"Installed apps\" entry is gone" sh -c "! '$wine' reg query '$key' >/dev/null 2>&1"
check "the user's data is kept" data_kept
check "nothing else is left" sh -c "! ls -d '$install'* 2>/dev/null"

echo "== install with a desktop shortcut, uninstall with /REMOVEDATA"
setup_silently "$setup" /DESKTOPSHORTCUT
check "installs (exit 0)" equals "$?" 0
echo "     install time: $install_time s"
check "the desktop shortcut" test -f "$desktop/Mervo Studio.lnk"
uninstall /REMOVEDATA
check "the uninstall ends" equals "$?" 0
check "the program folder is gone" test ! -e "$install"
check "the desktop shortcut is gone" test ! -e "$desktop/Mervo Studio.lnk"
check "the user's data is removed as asked" test ! -e "$data"

echo "setup program: $(du -k "$setup" | cut -f1) KiB; install $install_time s; uninstall $uninstall_time s"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed; the prefix stays in $work"; exit 1; }
"$wineserver" -k 2>/dev/null
rm -rf "$work"
