#pragma once
// What both UDP receivers do alike with their socket and receive thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace bm {

// A receive buffer of this size takes any UDP datagram whole: IPv4 carries at most 65,507 bytes.
inline constexpr int kUdpReceiveBufferBytes = 65536;

// Socket, SO_RCVBUF ladder, bind, drain of stale packets. Returns the descriptor or -1 (logged
// under `prefix`); `granted` is the receive buffer the kernel gave. `address` is the local IPv4
// address in host order; `shared` lets another socket bind the same port (SO_REUSEADDR).
int openUdpReceiveSocket(const char* prefix, bool interleaved, uint16_t port, uint16_t& boundPort, int& granted,
                         uint32_t address = 0, bool shared = true);

// Reads and discards every datagram the socket holds now; returns how many.
int drainStalePackets(int fd);

// Runs `loop` on `thread` with `running` set. When no thread can be made, says so, closes the
// socket and leaves `running` false.
bool launchReceiveThread(const char* prefix, int& socketFD, std::atomic<bool>& running, std::thread& thread,
                         std::function<void()> loop);

// shutdown wakes the blocked poll; the descriptor is closed only after the join.
void stopReceiveThread(int& socketFD, std::thread& thread);

}  // namespace bm
