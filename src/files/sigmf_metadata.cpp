/*
 * Writes the SigMF metadata of a recording as JSON, and reads sample rate and centre frequency
 * back from such text. makeSigMFMetadata fills one global object and a list of captures: the first
 * for the start, then one for each resumption. parseSigMFMetadata checks structure, datatype and
 * rate in turn and returns at the first failure with error set; fields is filled only once all
 * three pass.
 */
#include "files/sigmf_metadata.h"

#include "platform/json_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>

namespace bm {

using nlohmann::json;

std::string sigmfDateTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    // The remainder takes the sign of ms, so times before 1970 need a borrow: -1 ms gives 0 s and
    // -1 ms, which becomes -1 s and 999 ms, or 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    std::tm utc{};
    gmtime_r(&secs, &utc);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

bool isPlausibleSampleRate(double r) {
    // Both limits are included; NaN and infinities fail.
    return std::isfinite(r) && r >= kMinPlausibleSampleRate && r <= kMaxPlausibleSampleRate;
}

std::string makeSigMFMetadata(const SigMFRecordingInfo& info) {
    json global = json::object();  // nlohmann keeps object members sorted by key
    if (!info.author.empty()) global["core:author"] = info.author;
    global["core:datatype"] = "ci16_le";
    if (!info.description.empty()) global["core:description"] = info.description;
    if (info.position) {
        const GeoPosition& p = *info.position;
        // JSON has no NaN or infinity, so such a position is left out whole, as is one outside the
        // degree ranges.
        const bool valid = std::isfinite(p.latitude) && std::isfinite(p.longitude) && std::isfinite(p.altitude) &&
                           std::fabs(p.latitude) <= 90 && std::fabs(p.longitude) <= 180;
        // Latitude and longitude both exactly 0 count as no position; a single 0, on the equator
        // or the prime meridian, is kept.
        if (valid && (p.latitude != 0 || p.longitude != 0)) {
            // GeoJSON puts longitude first: latitude 51.5 and longitude -0.1 become [-0.1, 51.5].
            // An altitude of 0 is omitted.
            json coordinates = json::array({p.longitude, p.latitude});
            if (p.altitude != 0) coordinates.push_back(p.altitude);
            global["core:geolocation"] = json{{"coordinates", coordinates}, {"type", "Point"}};
        }
    }
    global["core:hw"] = info.hardware.empty() ? std::string("Unknown") : info.hardware;
    global["core:recorder"] = "KOLVANE Brindlemoor";
    global["core:sample_rate"] = info.sampleRate;
    global["core:version"] = "1.0.0";

    json capture = json::object();
    capture["core:datetime"] = sigmfDateTime(info.captureStart);
    capture["core:frequency"] = info.centerFrequency;
    capture["core:global_index"] = 0;
    capture["core:sample_start"] = 0;

    json captures = json::array({capture});
    // In SigMF, sample_start counts samples in the file and global_index those of the original
    // stream: after 1000 written and 200 lost, a resumption has 1000 and 1200. Captures must be
    // sorted by sample_start, and the order given is kept here, so resumptions have to arrive
    // ascending.
    for (const auto& r : info.resumptions) {
        json later = json::object();
        later["core:datetime"] = sigmfDateTime(r.time);
        later["core:frequency"] = info.centerFrequency;
        later["core:global_index"] = r.globalIndex;
        later["core:sample_start"] = r.sampleStart;
        captures.push_back(later);
    }

    json root = json::object();
    root["annotations"] = json::array();
    root["captures"] = captures;
    root["global"] = global;
    // A user-typed text that is not valid UTF-8 must not throw on the writer thread.
    return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

SigMFParseResult parseSigMFMetadata(std::string_view text) {
    SigMFParseResult r;
    json root = parseJSONText(text);
    // The order matters: operator[] would throw on a root that is not an object and insert a null
    // for a missing key.
    if (root.is_discarded() || !root.is_object() || root.empty() || !root.contains("global") ||
        !root["global"].is_object()) {
        r.error = "Failed to parse SigMF metadata";
        return r;
    }
    const json& global = root["global"];
    auto datatype = global.find("core:datatype");
    if (datatype == global.end() || !datatype->is_string()) {
        r.error = "Missing core:datatype in SigMF";
        return r;
    }
    // get<std::string> throws on other types, so the is_string test has to come first.
    if (datatype->get<std::string>() != "ci16_le") {
        r.error = "Unsupported datatype '" + datatype->get<std::string>() + "' (only ci16_le supported)";
        return r;
    }
    auto rate = global.find("core:sample_rate");
    // is_number admits integers and floats, so 2000000 and 2000000.0 both pass.
    if (rate == global.end() || !rate->is_number() || !isPlausibleSampleRate(rate->get<double>())) {
        r.error = "Missing or invalid core:sample_rate";
        return r;
    }
    SigMFMetadataFields f;
    f.sampleRate = rate->get<double>();
    auto captures = root.find("captures");
    // The frequency is optional: if the first capture has no finite number there, centerFrequency
    // keeps its default and parsing still succeeds. Later captures are not looked at.
    if (captures != root.end() && captures->is_array() && !captures->empty() && (*captures)[0].is_object()) {
        auto freq = (*captures)[0].find("core:frequency");
        if (freq != (*captures)[0].end() && freq->is_number() && std::isfinite(freq->get<double>()))
            f.centerFrequency = freq->get<double>();
    }
    r.fields = f;
    return r;
}

}  // namespace bm
