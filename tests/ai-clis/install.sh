#!/bin/sh
# Installs the pinned claude and codex command-line tools into DEST (a build folder), once.
# Usage: install.sh DEST. Prints nothing on success when already installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?destination folder}
stamp="$dest/.installed"
if [ -f "$stamp" ] && cmp -s "$stamp" "$here/package-lock.json"; then
  exit 0
fi
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
# No install scripts: claude's only copies its native binary into place, done here by hand.
npm ci --ignore-scripts --no-audit --no-fund
node node_modules/@anthropic-ai/claude-code/install.cjs
cp package-lock.json "$stamp"
