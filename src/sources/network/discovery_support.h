#pragma once
// Pieces both discovery protocols share: the broadcast addresses of the host's interfaces,
// fresh identifiers for discovered rows, and the text clean-up applied to what a reply says.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bm::discovery {

// Broadcast addresses (dotted text) of every interface that is up, broadcast-capable, not
// loopback and has an IPv4 address with a broadcast address; in interface order, no repeats.
// Empty when the interfaces cannot be listed.
std::vector<std::string> interfaceBroadcastAddresses();

// A random RFC 4122 version-4 identifier, e.g. "3f2a…-4…".
std::string newUUID();

// True when every byte is printable ASCII (0x20-0x7E): texts that reach logs and lists.
bool isPrintableAscii(std::string_view text);

}  // namespace bm::discovery
