#!/usr/bin/env bash
# Runs the Windows suite of build-windows/ under Wine through ctest (scripts/build-windows.sh
# builds it). One wineserver of the build's own Wine prefix stays up for the whole run, so that
# no test pays for starting Wine; it is ended afterwards, and only that prefix's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MERVO_WINDOWS_BUILD_DIR:-$root/build-windows}"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
# No Mono and no Gecko: without this a fresh prefix asks on the display whether to install them,
# and that question is a message box of the program under test.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix is made once (about 15 s); a Wine without a display makes it as well.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
fi
# A server left from wineboot lingers a moment; a new one can start only after it.
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
# Wine's own background processes (services, devices) start with the first program and live as
# long as the server: started here with no tie to ctest's output pipes, which a test's output
# would otherwise wait on.
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
cd "$build"
status=0
# A Wine program now and then dies as it starts, before the test's first line (seen here twice in
# two runs of the suite, a different program each time, each passing on its next run):
# a failed test runs once more, and ctest's output keeps the failed attempt. A test that really
# fails, fails twice.
ctest --output-on-failure -j 2 --repeat until-pass:2 "$@" || status=$?
# ctest lists skipped tests without their reason; each one's own reason, from the run's log:
awk '/: Skipped$/ { getline reason; why = reason; next }
     /^\[  SKIPPED \]/ && why != "" { sub(/ \([0-9]+ ms\)$/, ""); print "  " $4 ": " why; why = "" }' \
  Testing/Temporary/LastTest.log | sort -u | sed '1i Skipped under Wine, and why:'
# The end-to-end runs' count of engine calls checked against the window thread.
grep -h '^\[ e2e \] thread rule' Testing/Temporary/LastTest.log || true
exit "$status"
