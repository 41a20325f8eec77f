// The remote-receiver password in memory, in the whole program, headless: typed into its field
// key by key as a person types it, kept, sent to the server stand-in (its own process) on
// connect; a core file of the process taken then (gcore) holds no copy of it, while it holds
// what the program keeps in ordinary memory.
#include "platform/secret_buffer.h"
#include "services/forward/peer.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/core_dump.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::typeIntoSourceRow;
using bmtest::runUntil;
using Kind = TesmerConnectionState::Kind;

// How often `needle` occurs in the file, read a piece at a time.
std::size_t occurrences(const std::string& path, std::string_view needle) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 22);
    std::size_t count = 0, carry = 0;
    while (in) {
        in.read(buf.data() + carry, static_cast<std::streamsize>(buf.size() - carry));
        const std::size_t have = carry + static_cast<std::size_t>(in.gcount());
        if (have < needle.size()) break;
        for (const char* p = buf.data(); (p = static_cast<const char*>(
                                               memmem(p, static_cast<std::size_t>(buf.data() + have - p), needle.data(),
                                                      needle.size())));
             ++p)
            ++count;
        carry = needle.size() - 1;
        std::memmove(buf.data(), buf.data() + have - carry, carry);
    }
    return count;
}

TEST(SecretMemoryE2E, RemotePasswordTypedAndSentLeavesNoCopyInACoreFile) {
    if (!std::filesystem::exists("/usr/bin/gcore")) GTEST_SKIP() << "gdb (gcore) is not installed";
    bmtest::RunningPeer sim({HOLLOWQUEST_SIM, "0"});
    const std::string listening = sim.readLine(30s);
    const auto colon = listening.rfind(':');
    ASSERT_NE(colon, std::string::npos) << listening << sim.rest();
    const std::string port = listening.substr(colon + 1);

    // The password exists in this process only in pages left out of core dumps.
    SecretBuffer password;
    {
        char* p = password.editBuffer(32);
        std::mt19937 random(static_cast<unsigned>(::getpid()));
        const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int i = 0; i < 20; ++i) p[i] = kAlphabet[random() % (sizeof kAlphabet - 1)];
        p[20] = '\0';
        password.takeEdit();
    }

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:Hollowquest"));
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + port));
    ASSERT_EQ(std::to_string(d.state().hollowquestPort.get()), port);

    ASSERT_TRUE(clickSourceRow(d, "row:Password"));
    d.frames(2);
    for (char c : password.view()) d.text(std::string(1, c));  // one key at a time
    d.key(SDLK_RETURN);
    ASSERT_TRUE(d.state().hollowquestPassword.get() == password);
    EXPECT_TRUE(bmtest::excludedFromCoreDumps(d.state().hollowquestPassword.get().pagesForTesting()));

    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().hollowquestConnectionState.get().kind() == Kind::streaming; }, 30s))
        << d.state().hollowquestConnectionState.get().description();
    d.frames(5);

    bmtest::TempDir dir;
    const std::string prefix = dir.path() + "/core";
    {
        bmtest::RunningPeer gcore({"/usr/bin/gcore", "-o", prefix, std::to_string(::getpid())});
        ASSERT_TRUE(gcore.exited(300s)) << gcore.rest();
        ASSERT_EQ(gcore.exitCode(), 0) << gcore.rest();
    }
    const std::string core = prefix + "." + std::to_string(::getpid());
    ASSERT_TRUE(std::filesystem::exists(core));
    // The device name the server sent sits in ordinary memory: the core has the heap.
    EXPECT_GE(occurrences(core, "SimReceiver"), 1u);
    EXPECT_EQ(occurrences(core, password.view()), 0u) << "copies of the password in the core file";
    std::filesystem::remove(core);

    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(3);
    EXPECT_EQ(d.state().hollowquestConnectionState.get().kind(), Kind::disconnected);
}

}  // namespace
}  // namespace bm
