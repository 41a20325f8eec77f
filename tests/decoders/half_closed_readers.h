#pragma once
// Two readers of a TCP feed that shut their sending side as they connect and then read to the
// end, both with urgent data in line (SO_OOBINLINE): tests/decoders/half_closed_reader.py, which
// says whether the feed kept it quietly ("kept"), ended its stream ("eof") or sent it a byte
// ("byte"), and socat with its input at its end, as `nc -N` reads.

#include "support/child_process.h"
#include "support/program.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace bmtest::feed {

class HalfClosedReaders {
public:
    static bool available() { return ::access("/usr/bin/socat", X_OK) == 0; }

    explicit HalfClosedReaders(std::uint16_t port)
        : script_({"/usr/bin/python3", std::string(BM_SOURCE_DIR) + "/tests/decoders/half_closed_reader.py",
                   std::to_string(port), dir_.path() + "/script.bin"}),
          socat_({"/usr/bin/socat", "-t", "60", "OPEN:/dev/null!!CREATE:" + dir_.path() + "/socat.bin",
                  "TCP:127.0.0.1:" + std::to_string(port) + ",oobinline"}) {}

    // What the script saw first after shutting its sending side: "kept" when the feed kept it.
    std::string scriptSaw() {
        const std::smatch m = script_.waitFor(std::regex(R"((kept|eof|byte)\n)"), std::chrono::seconds(60));
        return m.empty() ? "no answer: " + script_.output() : m[1].str();
    }

    struct Got {
        bool ended = false;  // the reader saw a clean end and exited
        std::vector<std::uint8_t> bytes;
    };
    // Once the feed has ended their streams: what each read.
    Got script() { return finish(script_, "/script.bin"); }
    Got socat() { return finish(socat_, "/socat.bin"); }

private:
    Got finish(ChildProcess& p, const char* file) {
        Got g;
        g.ended = p.waitExit(std::chrono::seconds(60)) == 0;
        std::ifstream in(dir_.path() + file, std::ios::binary);
        g.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return g;
    }

    TempDir dir_;
    ChildProcess script_;
    ChildProcess socat_;
};

}  // namespace bmtest::feed
