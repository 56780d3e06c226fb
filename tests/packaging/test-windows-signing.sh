#!/usr/bin/env bash
# The signing step of scripts/package-windows.sh with a throw-away self-signed certificate:
#   test-windows-signing.sh <build-windows folder> <version>
# For each way of giving the certificate (PEM certificate and key; a password-protected PKCS#12
# file) the program that is packed, the setup program and the uninstaller it installs (installed
# silently into a folder of this test, under Wine in a prefix of this test's own) all carry a
# signature that `osslsigncode verify` accepts against that certificate; without a certificate
# the step says so in one line and all three stay unsigned. Signed or not, the installed
# uninstaller runs and removes the program folder.
set -uo pipefail
build=$(cd "$1" && pwd)
version="$2"
root=$(cd "$(dirname "$0")/../.." && pwd)
work="$build/signing-test"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
if [ -d "$work/prefix" ]; then WINEPREFIX="$work/prefix" "$wineserver" -k 2>/dev/null; fi
rm -rf "$work"
mkdir -p "$work/home"
export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
export WINEPREFIX="$work/prefix" HOME="$work/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Only this test's prefix's wineserver is ended.
trap '"$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w
"$wineserver" -p
# Wine's background processes start here, with no tie to the test's output.
"$wine" wineboot </dev/null >/dev/null 2>&1
# The setup's and the uninstaller's log.
temp=$("$wine" cmd /c echo %TEMP% </dev/null 2>/dev/null | tr -d '\r')
log=$("$wine" winepath -u "$temp" </dev/null 2>/dev/null | tr -d '\r')/mervo-studio-setup.log

failures=0
check() {  # check <what> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); return 1; fi
}
verifies() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.txt" 2>&1; }
unsigned() { ! osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >/dev/null 2>&1; }
# uninstalls <uninstaller> <folder>: the uninstaller runs silently from <folder>, removes it and
# logs its last step within a minute (it goes on from a copy of itself once started).
uninstalls() {
  : >"$log"
  "$wine" "$1" /S </dev/null >/dev/null 2>&1 || return 1
  for _ in $(seq 600); do grep -q "Removed the program" "$log" && break; sleep 0.1; done
  grep -q "Removed the program" "$log" && [ ! -e "$2" ]
}
# install_into <setup> <folder>: installs silently into <folder>; gives the setup's exit code.
install_into() {
  local folder
  folder=$("$wine" winepath -w "$2" </dev/null 2>/dev/null | tr -d '\r')
  "$wine" "$1" /S "/D=$folder" </dev/null >/dev/null 2>&1
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Mervo Studio test signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'throw-away password' >"$work/password"
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -out "$work/cert.p12" \
  -passout "file:$work/password"

# name | environment
while IFS='|' read -r name environment; do
  out="$work/$name"
  # shellcheck disable=SC2086 # the environment is a list of assignments
  env -u MERVO_SIGN_PKCS12 -u MERVO_SIGN_CERT -u MERVO_SIGN_KEY -u MERVO_SIGN_PASSWORD_FILE \
    $environment MERVO_NSIS_COMPRESSOR=none \
    "$root/scripts/package-windows.sh" "$build" "$version" "$out" >"$work/package.txt" 2>&1
  check "$name: the setup program is built" test $? -eq 0
  setup="$out/mervo-studio-${version}-setup.exe"
  installed="$work/installed-$name"
  uninstaller="$installed/Uninstall Mervo Studio.exe"
  : >"$log"
  install_into "$setup" "$installed"
  status=$?
  check "$name: the setup program installs silently (exit 0)" test $status -eq 0 ||
    { echo "     exit $status; the setup's log:"; sed 's/^/     /' "$log"; }
  check "$name: it installed the uninstaller" test -f "$uninstaller"
  # The installed uninstaller, kept for the signature checks.
  cp "$uninstaller" "$out/installed-uninstaller.exe"
  check "$name: the installed uninstaller runs and removes the program folder" \
    uninstalls "$uninstaller" "$installed"
  uninstaller="$out/installed-uninstaller.exe"
  if [ "$name" == unsigned ]; then
    check "$name: one line says signing is skipped" \
      test "$(grep -c 'not signing' "$work/package.txt")" -eq 1
    check "$name: the setup program carries no signature" unsigned "$setup"
    check "$name: the uninstaller carries no signature" unsigned "$uninstaller"
    continue
  fi
  check "$name: the program is signed" verifies "$out/mervo-studio/mervo-studio.exe" ||
    cat "$work/verify.txt"
  check "$name: the setup program is signed" verifies "$setup" || cat "$work/verify.txt"
  check "$name: the uninstaller it installed is signed" verifies "$uninstaller" ||
    cat "$work/verify.txt"
  check "$name: the signer is the given certificate" \
    grep -q "Mervo Studio test signing" "$work/verify.txt"
  check "$name: the program packed is the build's, signed" \
    test "$(stat -c %s "$out/mervo-studio/mervo-studio.exe")" -gt \
         "$(stat -c %s "$build/dist/mervo-studio/mervo-studio.exe")"
done <<EOF
pem|MERVO_SIGN_CERT=$work/cert.pem MERVO_SIGN_KEY=$work/key.pem
pkcs12|MERVO_SIGN_PKCS12=$work/cert.p12 MERVO_SIGN_PASSWORD_FILE=$work/password
unsigned|
EOF

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
