#!/bin/sh
# Installs the Debian packages listed in packages/*.txt that are not installed yet.
set -eu
here=$(dirname "$0")
missing=""
for p in $(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t\n' '\n' | sed '/^$/d' | sort -u); do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends $missing
