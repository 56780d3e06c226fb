#!/usr/bin/env bash
# tarball_project.sh <tarball> <product version> <tsc> <project folder>: the packed
# @mervo/desktop-bridge as the web team gets it. The tarball holds the package's files and the
# product's version; it installs with npm into a copy of the project folder (a web project of its
# own, without network), whose TypeScript type-checks against it as a bundler and as Node.js
# resolve it; and the package, run outside the shell, says so.
set -euo pipefail
tarball=$1 version=$2 tsc=$3 project=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listing=$(tar -tzf "$tarball" | LC_ALL=C sort | tr '\n' ' ')
expected="package/README.md package/api.d.ts package/index.d.ts package/index.js package/package.json "
if [ "$listing" != "$expected" ]; then
  echo "the tarball holds: $listing" >&2
  echo "expected:          $expected" >&2
  exit 1
fi
tar -xzOf "$tarball" package/package.json >"$work/packed.json"
packed=$(node -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).version' \
  "$work/packed.json")
if [ "$packed" != "$version" ]; then
  echo "the tarball's version is $packed, the product's $version" >&2
  exit 1
fi

cp -R "$project/." "$work/project"
cd "$work/project"
npm install --offline --no-audit --no-fund --ignore-scripts --loglevel=error "$tarball"
echo "type check (bundler resolution)"
node "$tsc" -p tsconfig.json
echo "type check (Node.js resolution)"
node "$tsc" -p tsconfig.json --module nodenext --moduleResolution nodenext
echo "outside the shell"
node outside.mjs
