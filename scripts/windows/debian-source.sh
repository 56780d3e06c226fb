# Sourced by the Windows build's scripts: Debian source packages at pinned versions.
#
# debian_source <package>=<version> <folder> [<sha256> <file>]...: downloads that source package
# into <folder> with apt-get (the deb-src line comes from setup.sh; apt checks the files against
# the suite's signed index) and then checks each named file of it against its pinned sha256.
# Fails with a message when the package cannot be had or a file does not match.
debian_source() {
  local spec=$1 folder=$2
  shift 2
  mkdir -p "$folder"
  (cd "$folder" && apt-get source -q --download-only "$spec" >/dev/null 2>&1) || {
    echo "debian-source: apt-get source $spec failed (is the deb-src line of scripts/setup.sh" \
      "in place and apt-get update run? A version the suite no longer carries must be pinned" \
      "anew)" >&2
    return 1
  }
  while [ $# -ge 2 ]; do
    if ! echo "$1  $folder/$2" | sha256sum --check --quiet --status -; then
      echo "debian-source: $2 of $spec does not match its pinned sha256" >&2
      return 1
    fi
    shift 2
  done
}

# debian_unpack <folder> <package> <target>: unpacks the source package downloaded into <folder>
# with Debian's own patches applied (dpkg-source), as <target>.
debian_unpack() {
  local dsc
  dsc=$(ls "$1/$2"_*.dsc)
  rm -rf "$3"
  dpkg-source --no-check -q -x "$dsc" "$3" >/dev/null
}
