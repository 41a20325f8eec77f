#!/bin/sh
# Builds the packet-parser fuzz target with Debian's clang (libFuzzer + ASan) and runs it for a
# bounded time. Exit 77 (skipped) when no libFuzzer-capable clang is installed.
set -u
src="$1"; out="$2"; secs="${3:-15}"
CXX=""
for c in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then CXX="$c"; break; fi
done
if [ -z "$CXX" ]; then echo "SKIP: no clang++ installed (package clang) — fuzz target not run"; exit 77; fi
mkdir -p "$out"
probe="$out/probe.cpp"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}\n' > "$probe"
if ! "$CXX" -fsanitize=fuzzer "$probe" -o "$out/probe" >/dev/null 2>&1; then
    echo "SKIP: $CXX cannot link -fsanitize=fuzzer (libFuzzer missing) — fuzz target not run"; exit 77
fi
set -e
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src/src" -I"$src/tools" \
    "$src/tests/sources/network/tesmer_packet_fuzz.cpp" \
    "$src/src/sources/network/tesmer_packet.cpp" "$src/src/sources/network/tesmer_receiver.cpp" \
    "$src/src/sources/network/tesmer_interleaved_receiver.cpp" "$src/src/sources/network/udp_receive_socket.cpp" \
    "$src/src/sources/network/ascp_protocol.cpp" \
    "$src/src/dsp/iq_ring_buffer.cpp" "$src/src/platform/zero_pages.cpp" "$src/src/platform/log.cpp" \
    "$src/src/platform/thread.cpp" \
    -lfmt -lpthread -o "$out/tesmer_packet_fuzz"
exec "$out/tesmer_packet_fuzz" -max_total_time="$secs" -max_len=9000 -rss_limit_mb=1024 -print_final_stats=1
