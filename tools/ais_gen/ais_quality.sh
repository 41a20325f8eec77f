#!/bin/sh
# AIS quality checks on a built tree: the per-SNR decode table on synthetic traffic and the
# cross-checks of our AIVDM feed against gpsdecode (gpsd-clients) and libais (python3-ais).
# Usage: tools/ais_gen/ais_quality.sh [build-dir] [bursts-per-SNR-point]
set -eu
build=${1:-build}
bursts=${2:-100}
"$build/tools/ais_gen/ais_snr_table" "$bursts" || table=$?
"$build/tests/decoders/ais/tests_decoders_ais" --gtest_filter='AisPeers.*'
exit "${table:-0}"
