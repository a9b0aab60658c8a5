#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian).
set -euo pipefail

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
updated=""
# Installs those of the named packages that are not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  [ -n "$updated" ] || { $SUDO apt-get update -qq; updated=1; }
  # sudo drops the environment, so the setting goes through env.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev
          libcurl4-openssl-dev libmicrohttpd-dev clang)
command -v javac >/dev/null 2>&1 || packages+=(openjdk-17-jdk-headless)
install_missing "${packages[@]}"

# The fuzz targets link the sanitizer and libFuzzer runtime of the clang that
# builds them, which comes in a package named after its major version.
version=$(clang --version)
[[ $version =~ clang\ version\ ([0-9]+) ]] || { echo "setup: cannot tell the version of clang" >&2; exit 1; }
install_missing "libclang-rt-${BASH_REMATCH[1]}-dev"
