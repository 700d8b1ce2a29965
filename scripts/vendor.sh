#!/usr/bin/env bash
# Copies the browser-side files the explorer serves from node_modules into static/vendor/, so pages
# load their fonts, charts and in-browser scrypt from this server instead of a public CDN.
set -euo pipefail
cd "$(dirname "$0")/.."

src=node_modules
out=static/vendor
[[ -d $src ]] || { echo "[vendor] node_modules absent : lancez npm ci" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/fonts/files"

cp "$src/chart.js/dist/chart.umd.min.js" "$out/chart.umd.min.js"
cp "$src/hash-wasm/dist/scrypt.umd.min.js" "$out/scrypt.umd.min.js"

# Coin icons under the same path as on the public icon CDN, so the market's logo URLs only swap
# their base (ICON_BASE_URL, by default /static/vendor/icons).
icons="$out/icons/gh/spothq/cryptocurrency-icons@master/32/color"
mkdir -p "$icons"
cp "$src/cryptocurrency-icons/32/color/"*.png "$icons/"

# One style sheet per family: the latin and latin-ext subsets (French needs œ from latin-ext) of the
# weights the pages use, woff2 only. Each face keeps its unicode-range, so the browser fetches the
# latin-ext file only for a page that shows one of its characters.
font_css() {
  local pkg=$1 family_file=$2
  shift 2
  : >"$out/fonts/$family_file"
  for weight in "$@"; do
    awk -v keep="^$pkg-latin(-ext)?-$weight-normal\$" '
      /^\/\* / { on = ($2 ~ keep) }
      on { print }
      /^}/ { if (on) print ""; on = 0 }' "$src/@fontsource/$pkg/$weight.css" |
      sed -e 's#url(\./files/#url(files/#g' -e "s#, url([^)]*\.woff) format('woff')##" \
        >>"$out/fonts/$family_file"
    for subset in latin latin-ext; do
      cp "$src/@fontsource/$pkg/files/$pkg-$subset-$weight-normal.woff2" "$out/fonts/files/"
    done
  done
  grep -q unicode-range "$out/fonts/$family_file" ||
    { echo "[vendor] $family_file sans unicode-range" >&2; exit 1; }
}
font_css inter inter.css 400 500 600 700 800
font_css jetbrains-mono jetbrains-mono.css 400 500

echo "[vendor] fichiers copiés dans $out"
