#!/usr/bin/env bash
# Installs the Debian packages the build, the game and the tests need, only when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  libshaderc-dev spirv-tools glslang-tools
  libfreetype-dev libstb-dev
  libvorbis-dev libogg-dev libmpg123-dev libmp3lame-dev
  libssl-dev libsfml-dev
  libbullet-dev
  fonts-liberation2 fonts-ipafont-gothic fonts-nanum fonts-wqy-microhei fonts-tlwg-loma-ttf
  xvfb xauth x11-utils xdotool imagemagick sox
  openbox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
