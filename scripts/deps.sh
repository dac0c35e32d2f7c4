#!/usr/bin/env bash
# Installs the Debian packages the build, the game and the tests need, only when missing.
# The Vulkan driver comes from bookworm-backports: the software driver of Debian 12 itself has no
# ray queries and no descriptor indexing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev
  libvulkan-dev vulkan-validationlayers vulkan-tools
  libshaderc-dev spirv-tools glslang-tools
  libfreetype-dev libstb-dev
  libvorbis-dev libogg-dev libmpg123-dev libmp3lame-dev
  libssl-dev libsfml-dev
  libbullet-dev libmeshoptimizer-dev
  fonts-liberation2 fonts-ipafont-gothic fonts-nanum fonts-wqy-microhei fonts-tlwg-loma-ttf
  xvfb xauth x11-utils xdotool imagemagick sox
  openbox
)
backports_list=/etc/apt/sources.list.d/bookworm-backports.sources
driver=mesa-vulkan-drivers
driver_min_version=25

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# sudo drops the environment, so the front end is set on the far side of it.
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

driver_current=false
if installed "$driver" &&
   dpkg --compare-versions "$(dpkg-query -W -f='${Version}' "$driver")" ge "$driver_min_version"; then
  driver_current=true
fi

# A backports entry already present in any source list (one-line or deb822 form) is kept as it is.
have_backports() {
  grep -rqsE '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/
}

if ((${#missing[@]})) || ! $driver_current; then
  if ! $driver_current && ! have_backports; then
    echo "deps: adding bookworm-backports ($backports_list)"
    printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      $SUDO tee "$backports_list" >/dev/null
  fi
  apt_get update -qq
fi

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The suite is chosen with -t: the package/suite form lets apt remove packages (libsdl2-dev among
# them) to satisfy the newer Mesa libraries.
if ! $driver_current; then
  echo "deps: installing $driver from bookworm-backports"
  apt_get install -y -qq --no-install-recommends -t bookworm-backports "$driver"
  for p in "$driver" libsdl2-dev; do
    installed "$p" || { echo "deps: $p is not installed after the driver install"; exit 1; }
  done
fi
