/*
 * Turns tuning, rate, gain and streaming requests into ASCP messages, sends each through one
 * ControlChannel and works out from the reply what is now in force. For the setters, a reply long
 * enough to carry a value supplies it, and a shorter one counts as acceptance of the request. A
 * NAK or silence is failure, though setFrequency64() first tries the 40-bit message. The values in
 * force and the stream state are kept in the channel, where the header's getters read them.
 */
#include "sources/network/tesmer_connection.h"

namespace bm {

TesmerConnection::TesmerConnection(ControlTimeouts timeouts)
    : channel_(ControlStyle::tesmer, timeouts) {}

ControlReply TesmerConnection::send(const Bytes& message) {
    std::optional<std::uint16_t> expected;
    // Bytes 2 and 3, low byte first, go to exchange() as the item to expect: 0x20, 0x00 is 0x0020.
    // A message under 4 bytes leaves it unset.
    if (message.size() >= 4) expected = static_cast<std::uint16_t>(message[2] | (message[3] << 8));
    return channel_.exchange(message, expected);
}

std::string TesmerConnection::lengthText(const ControlReply& r) {
    if (!r.isReply()) return "nil/NAK";
    return fmt::format("{} bytes", r.params.size());
}

ControlReply TesmerConnection::sendRawCommand(const Bytes& message) { return send(message); }

std::uint64_t TesmerConnection::setFrequency(std::uint64_t hz) {
    const ControlReply r = send(ASCPProtocol::buildSetFrequency(hz));
    if (!r.isReply()) return 0;
    if (r.params.size() >= 6) {
        const std::uint64_t confirmed = ASCPProtocol::parseFrequencyResponse(r.params);
        channel_.actualFrequency = confirmed;
        channel_.logf("Freq set → {} Hz", confirmed);
        return confirmed;
    }
    channel_.actualFrequency = hz;
    return hz;
}

double TesmerConnection::setFrequency64(double hz) {
    // Written as negated comparisons because a comparison with NaN is false, so NaN is rejected
    // too. 1099511627776 is 2^40. The check also keeps the later casts to an unsigned integer
    // within range.
    if (!(hz >= 0.0) || !(hz < 1099511627776.0)) {  // negative, NaN, or beyond 40 bits
        channel_.logf("Freq64 rejected: {} Hz is not a valid frequency", hz);
        return 0.0;
    }
    if (hz >= 500e6) {
        // The NCO's phase cannot express it (it would alias to 0 Hz); the 40-bit item can.
        channel_.logf("Freq64 {:.6f} Hz is beyond the 500 MHz NCO — using CI 0x0020", hz);
        return static_cast<double>(setFrequency(static_cast<std::uint64_t>(hz)));
    }
    const std::uint64_t phase = ASCPProtocol::frequencyToPhaseIncrement(hz);
    // The phase increment moves in finite steps, so q, the frequency it stands for, can differ
    // slightly from hz.
    const double q = ASCPProtocol::phaseIncrementToFrequency(phase);
    const ControlReply r = send(ASCPProtocol::buildSetFrequency64(phase, 0));
    channel_.logf("Freq64 sent 0x{:X} ({:.6f} Hz), resp={} bytes", phase, q, r.loggedLength());

    if (!r.isReply()) {
        // No reply, or the device refused the 64-bit item: the 40-bit item still tunes.
        channel_.log(r.isNak() ? "Freq64 refused (NAK) — falling back to CI 0x0020"
                               : "Freq64 no response — falling back to CI 0x0020");
        // The cast drops the fraction: 100000000.7 is retried as 100000000.
        return static_cast<double>(setFrequency(static_cast<std::uint64_t>(hz)));
    }
    if (r.params.size() >= 9) {
        std::uint64_t devicePhase = 0;
        // Parameter 0 is skipped; parameters 1 to 8 are the phase, low byte first. Each byte is
        // widened before the shift because shifting a 32-bit int by 32 or more is undefined.
        for (int i = 0; i < 8; ++i) devicePhase |= std::uint64_t(r.params[1 + i]) << (8 * i);
        const double c = ASCPProtocol::phaseIncrementToFrequency(devicePhase);
        channel_.actualFrequency = static_cast<std::uint64_t>(c);
        channel_.logf("Freq64 confirmed → {:.6f} Hz (phase=0x{:X})", c, devicePhase);
        return c;
    }
    // The stored value is cut to whole hertz. Taken from q it could lose one: 99999999.9999 would
    // be stored as 99999999 after a request for 100000000.
    channel_.actualFrequency = static_cast<std::uint64_t>(hz);
    channel_.logf("Freq64 ACK → {:.6f} Hz", q);
    return q;
}

std::uint32_t TesmerConnection::setSampleRate(std::uint32_t hz) {
    const ControlReply r = send(ASCPProtocol::buildSetSampleRate(hz));
    if (!r.isReply()) return 0;
    if (r.params.size() >= 5) {
        const std::uint32_t confirmed = ASCPProtocol::parseSampleRateResponse(r.params);
        channel_.actualSampleRate = confirmed;
        channel_.logf("Rate set → {} Hz", confirmed);
        return confirmed;
    }
    channel_.actualSampleRate = hz;
    return hz;
}

bool TesmerConnection::setGain(int db) {
    const ControlReply r = send(ASCPProtocol::buildSetGain(db));
    // A NAK fails isReply() too, so it is tested first to log a refusal apart from silence.
    if (r.isNak()) {
        channel_.log("Gain set FAILED — device rejected it (NAK)");
        return false;
    }
    if (!r.isReply()) {
        channel_.log("Gain set FAILED — no response from device");
        return false;
    }
    channel_.actualGain = ASCPProtocol::snapGain(db);
    if (r.params.size() >= 2) {
        // The byte is signed: 0xEC is 236 unsigned but -20 dB here. It replaces the snapped value
        // stored above.
        const int confirmed = static_cast<std::int8_t>(r.params[1]);
        channel_.actualGain = confirmed;
        channel_.logf("Gain set → requested {} dB, device confirmed {} dB", db, confirmed);
    } else {
        channel_.logf("Gain set → {} dB (no response payload)", channel_.actualGain.load());
    }
    return true;
}

bool TesmerConnection::startStreaming(TesmerPacketMode packetMode, bool basicMode) {
    if (!basicMode) {
        // Stop first: the receiver takes framing and packet size only while idle.
        const ControlReply stop = send(ASCPProtocol::buildStopStreaming());
        // The stop goes through send(), not stopStreaming(), so the stored state is not moved to
        // connected here.
        channel_.logf("STOP before config → response={}", lengthText(stop));
        const bool vrt = isVRT(packetMode);
        const ControlReply format = send(ASCPProtocol::buildSetDataFormat(vrt));
        channel_.logf("Data format → {}, response={}", vrt ? "VRT (VITA 49.0)" : "ASCP", lengthText(format));
        const ControlReply size = send(ASCPProtocol::buildSetPacketSize(packetSizeCode(packetMode)));
        channel_.logf("Packet mode → {}, response={}", displayName(packetMode), lengthText(size));
        // Framing the device did not take would stream packets the receiver cannot read.
        if (!stop.isReply() || !format.isReply() || !size.isReply()) {
            channel_.setState(TesmerConnectionState::error("Start streaming failed"));
            channel_.log("Start streaming FAILED — stream set-up not accepted");
            return false;
        }
    }
    const ControlReply start = send(ASCPProtocol::buildStartStreaming());
    channel_.logf("Start stream cmd sent, response={}", lengthText(start));
    // Unlike the set-up replies, a start reply without parameters counts as failure.
    if (!start.isReply() || start.params.empty()) {
        channel_.setState(TesmerConnectionState::error("Start streaming failed"));
        channel_.log("Start streaming FAILED — no response or NAK");
        return false;
    }
    channel_.setState(TesmerConnectionState::streaming());
    channel_.log("Streaming started ✓");
    return true;
}

bool TesmerConnection::stopStreaming() {
    const ControlReply r = send(ASCPProtocol::buildStopStreaming());
    if (r.isNak()) {
        channel_.log("Stop streaming FAILED — device rejected it (NAK)");
        return false;
    }
    if (!r.isReply()) return false;
    // Only streaming falls back to connected; an error or disconnected state is left as it is.
    if (channel_.state() == TesmerConnectionState::streaming()) {
        channel_.setState(TesmerConnectionState::connected());
    }
    channel_.log("Streaming stopped");
    return true;
}

}  // namespace bm
