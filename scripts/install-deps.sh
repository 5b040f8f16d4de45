#!/usr/bin/env bash
# Installs every Debian package the worker and its tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  protobuf-compiler libprotobuf-dev libprotoc-dev
  protobuf-compiler-grpc libgrpc++-dev libgrpc-dev
  libabsl-dev
  libcurl4-openssl-dev libpsl-dev
  nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libfmt-dev
  zlib1g-dev libre2-dev libcpp-httplib-dev libssl-dev openssl
  libgoogle-perftools-dev google-perftools libelf-dev libboost-dev
  libgtest-dev libgmock-dev googletest
  iproute2 util-linux ca-certificates python3 python3-yaml
  tzdata libfaketime
  clang-16 clang-format-16
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
