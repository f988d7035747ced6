#!/usr/bin/env bash
# Makes sure a Docker engine answers and that the images the runner uses exist.
# Starts dockerd in the background when none answers; builds python:3.11-slim
# offline from Debian packages when no registry can provide it. Needs root.
set -euo pipefail

log() { printf '%s\n' "==> $*"; }

if [ "$(id -u)" -ne 0 ] && ! docker info >/dev/null 2>&1; then
  echo "scripts/docker-setup.sh: needs root to install and start Docker (try: sudo $0)" >&2
  exit 1
fi

if ! command -v dockerd >/dev/null 2>&1; then
  log "installing docker.io"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq docker.io >/dev/null
fi

if ! docker info >/dev/null 2>&1; then
  log "starting dockerd (log in /var/log/brenlo-dockerd.log)"
  setsid dockerd >/var/log/brenlo-dockerd.log 2>&1 </dev/null &
  for _ in $(seq 1 60); do
    docker info >/dev/null 2>&1 && break
    sleep 1
  done
  docker info >/dev/null 2>&1 || { echo "dockerd did not come up; see /var/log/brenlo-dockerd.log" >&2; exit 1; }
fi

have_image() { docker image inspect "$1" >/dev/null 2>&1; }

if ! have_image python:3.11-slim; then
  log "pulling python:3.11-slim"
  if ! timeout 120 docker pull -q python:3.11-slim >/dev/null 2>&1; then
    log "no registry answers: building python:3.11-slim offline from Debian (takes a few minutes)"
    if ! command -v debootstrap >/dev/null 2>&1; then
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    fi
    root=$(mktemp -d /var/tmp/brenlo-image.XXXXXX)
    trap 'rm -rf "$root"' EXIT
    debootstrap --variant=minbase --include=python3,python3-pip,python-is-python3 \
      bookworm "$root" http://deb.debian.org/debian >/var/log/brenlo-debootstrap.log 2>&1 \
      || { echo "debootstrap failed; see /var/log/brenlo-debootstrap.log" >&2; exit 1; }
    rm -f "$root"/usr/lib/python3.11/EXTERNALLY-MANAGED
    rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
    tar -C "$root" -c . | docker import -c 'CMD ["python3"]' - python:3.11-slim >/dev/null
    rm -rf "$root"
    trap - EXIT
  fi
fi

if ! have_image python:3.11; then
  docker tag python:3.11-slim python:3.11
fi
log "Docker engine ready; images python:3.11-slim and python:3.11 present"
