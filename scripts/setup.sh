#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quillet needs.
# Idempotent: packages already present are skipped and the package lists are refreshed at most once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev libsdl2-dev libgl-dev libegl-dev libfreetype-dev libfontconfig-dev
  libasio-dev libcurl4-openssl-dev libssl-dev
  libyaml-cpp-dev nlohmann-json3-dev
  libpcre2-dev libhyperscan-dev libzstd-dev
  libspdlog-dev libfmt-dev libtomlplusplus-dev
  uuid-dev libstb-dev libgtk-3-dev
  fonts-inter fonts-symbola fonts-noto-cjk unicode-data
  nodejs npm
  clang libclang-rt-14-dev
  openssl tinyproxy xvfb xdotool imagemagick x11-utils
  python3 python3-h2
  openbox
)

# kubectl: the machine image may already carry one; Debian's package conflicts with it.
command -v kubectl >/dev/null 2>&1 || packages+=(kubernetes-client)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

# Dear ImGui is built from Debian's own imgui source package (cmake/imgui.cmake), fetched with apt-get source:
# apt needs a deb-src entry for it. The entry is added next to the machine's other sources, so a plain update
# refreshes every list and drops none.
src_list=/etc/apt/sources.list.d/quillet-deb-src.sources
need_update=0
if ! apt-cache showsrc imgui 2>/dev/null | grep -q '^Version: 1.86'; then
  if [ ! -f "$src_list" ]; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  fi
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  # node and npm may come from outside Debian on some machines; accept the commands.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  if [ "$need_update" -eq 1 ]; then
    echo "setup: refreshing the package lists for the imgui source package"
    "${sudo_cmd[@]}" apt-get update
  fi
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
# Hyperscan replaces Vectorscan (same library name and interface): Vectorscan 5.4.9 misses matches in its
# AVX-512 scan path. The two packages conflict, so Vectorscan is removed in the same step.
removals=()
if dpkg-query -W -f='${Status}' libvectorscan5 2>/dev/null | grep -q "install ok installed"; then
  removals=(libvectorscan5- libvectorscan-dev-)
fi
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}" "${removals[@]}"
