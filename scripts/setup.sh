#!/usr/bin/env bash
# Installs what Brimvale needs to build, test and run on Debian 12: only what is missing, so a
# second run is quick. Debian packages first, then the browser-side packages from npm.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libsodium-dev libssl-dev nlohmann-json3-dev libboost-dev libmongoc-dev libbson-dev
  libsqlite3-dev libcurl4-openssl-dev libkainjow-mustache-dev libqrencode-dev zlib1g-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests python3-websockets python3-aiosmtpd
  python3-mongomock python3-bson python3-pymongo python3-cryptography
  tzdata  # the tests read times in named zones
  stress-ng  # `make test-loaded`: the suite beside eight busy workers
  chromium
  # the sanitizer build and the fuzz targets (clang with its libFuzzer and sanitizer runtimes);
  # clang and lld's wasm-ld also build the browser's scrypt module
  clang libclang-rt-14-dev lld
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "installed" ]] || missing+=("$p")
done

# Node.js may come from another repository whose nodejs already carries npm: ask for the commands.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  echo "[setup] paquets manquants : ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser-side packages (scrypt in WebAssembly, charts, fonts), copied where the explorer serves them.
if [[ -f package-lock.json ]]; then
  # A stamp of the lock file's content, not file dates: a checkout or merge can leave
  # node_modules newer than a lock file that has changed since.
  lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [[ "$(cat node_modules/.brv-lock-sum 2>/dev/null)" != "$lock_sum" ]]; then
    npm ci --no-audit --no-fund --loglevel=error
    echo "$lock_sum" >node_modules/.brv-lock-sum
  fi
  if [[ -x scripts/vendor.sh ]]; then
    scripts/vendor.sh
  fi
fi
