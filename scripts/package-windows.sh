#!/usr/bin/env bash
# Builds the Windows setup program mervo-studio-<version>-setup.exe (NSIS, 64-bit, per user)
# from the distributable folder of a Windows build:
#   scripts/package-windows.sh <build-windows folder> <version> [output folder]
# (default output: <build>/packages). The build's CMake target `setup_program` runs it with the
# project version (scripts/build-windows.sh). MERVO_NSIS_COMPRESSOR=zlib makes a quicker, larger
# setup program, and =none one that stores the files as they are (the installer tests' builds:
# compression is not what they test, and LZMA takes nearly two minutes of one core).
#
# Signing: with MERVO_SIGN_PKCS12 (a .pfx/.p12 file) or MERVO_SIGN_CERT + MERVO_SIGN_KEY (PEM
# files) set, osslsigncode signs mervo-studio.exe before it is packed, the uninstaller as NSIS
# writes it (its !uninstfinalize runs `package-windows.sh --sign <file>`, this script's signing
# step alone) and then the setup program; MERVO_SIGN_PASSWORD_FILE holds the key's password,
# MERVO_SIGN_TIMESTAMP_URL names a time-stamping server; the signed program stays in
# <output>/mervo-studio/. Without a certificate all three stay unsigned.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sign_args=()
if [ -n "${MERVO_SIGN_PKCS12:-}" ]; then
  sign_args=(-pkcs12 "$MERVO_SIGN_PKCS12")
elif [ -n "${MERVO_SIGN_CERT:-}" ] && [ -n "${MERVO_SIGN_KEY:-}" ]; then
  sign_args=(-certs "$MERVO_SIGN_CERT" -key "$MERVO_SIGN_KEY")
fi
if [ ${#sign_args[@]} -gt 0 ]; then
  [ -n "${MERVO_SIGN_PASSWORD_FILE:-}" ] && sign_args+=(-readpass "$MERVO_SIGN_PASSWORD_FILE")
  [ -n "${MERVO_SIGN_TIMESTAMP_URL:-}" ] && sign_args+=(-ts "$MERVO_SIGN_TIMESTAMP_URL")
  sign_args+=(-h sha256 -n "Mervo Studio" -i "https://mervo.invalid/studio")
fi
# sign <file>: signs the file in place (osslsigncode writes a signed copy, which replaces it).
sign() {
  [ ${#sign_args[@]} -gt 0 ] || return 0
  osslsigncode sign "${sign_args[@]}" -in "$1" -out "$1.signed" >/dev/null
  mv -f "$1.signed" "$1"
  echo "package-windows: signed $(basename "$1")"
}
if [ "${1:-}" == --sign ]; then
  sign "$2"
  exit
fi

build=$(cd "$1" && pwd)
version="$2"
out="${3:-$build/packages}"
dist="$build/dist/mervo-studio"
stage="$out/mervo-studio"
setup="$out/mervo-studio-${version}-setup.exe"
[ -f "$dist/mervo-studio.exe" ] || { echo "package-windows: no $dist/mervo-studio.exe" >&2; exit 1; }

# The version record wants four numbers: 0.1.42 -> 0.1.42.0.
IFS=. read -r -a parts <<<"${version%%[-+]*}"
while [ ${#parts[@]} -lt 4 ]; do parts+=(0); done
quad=$(IFS=.; echo "${parts[*]:0:4}")

sign_uninstaller=()
if [ ${#sign_args[@]} -gt 0 ]; then
  sign_uninstaller=(-DSIGN_FILE="$root/scripts/package-windows.sh")
else
  echo "package-windows: no certificate (MERVO_SIGN_PKCS12 or MERVO_SIGN_CERT + MERVO_SIGN_KEY): not signing"
fi

rm -rf "$stage"
mkdir -p "$out"
cp -a "$dist" "$stage"
sign "$stage/mervo-studio.exe"

makensis -V2 -INPUTCHARSET UTF8 \
  -DVERSION="$version" -DVERSION_QUAD="$quad" -DDIST="$stage" \
  -DICON="$root/config/windows/mervo-studio.ico" -DOUTFILE="$setup" \
  -DCOMPRESSOR="${MERVO_NSIS_COMPRESSOR:-lzma}" "${sign_uninstaller[@]}" \
  "$root/packaging/windows/mervo-studio.nsi"
sign "$setup"
# The signed program is kept, for the distributable's other forms.
[ ${#sign_args[@]} -gt 0 ] || rm -rf "$stage"
echo "package-windows: $setup ($(du -k "$setup" | cut -f1) KiB)"
