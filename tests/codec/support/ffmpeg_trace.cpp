/*
 * Turns H.264 bytes into named syntax values by running them through libavcodec's trace_headers
 * filter and reading the text it logs. traceUnits() installs a log callback that gathers the
 * messages in a string, then parses that string line by line into units. The two public functions
 * call it and keep the unit types they are asked for. The log callback and level belong to the
 * whole process, so a mutex lets one trace run at a time.
 */
#include "ffmpeg_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

namespace {
std::mutex traceMutex;
std::string *traceSink = nullptr;
std::string pendingLine;

void logCallback(void *avcl, int level, const char *fmt, va_list vl)
{
    // The level is not looked at, so whatever libav logs while a sink is set ends up in the text.
    if (!traceSink)
        return;
    char line[2048];
    // Asks for the "[name @ address]" prefix on each message; the element pattern needs its
    // closing bracket to match.
    int prefix = 1;
    av_log_format_line(avcl, level, fmt, vl, line, sizeof line, &prefix);
    traceSink->append(line);
}
} // namespace

int64_t TracedUnit::get(const std::string &name, size_t index) const
{
    // An unknown name and an index past the last value end in the same exception, so a caller
    // cannot mistake a missing element for 0.
    auto it = values.find(name);
    if (it == values.end() || index >= it->second.size())
        throw std::runtime_error("libavcodec trace has no " + name);
    return it->second[index];
}

namespace {

// Every unit the filter traced: parameter sets as 7 and 8, slice headers as
// their nal_unit_type (1 or 5), anything else as -1.
std::vector<TracedUnit> traceUnits(const std::vector<uint8_t> &annexB, std::string *logOut)
{
    // Held until the function returns, since the sink pointer and libav's log settings are shared.
    std::lock_guard<std::mutex> lock(traceMutex);
    std::string log;
    traceSink = &log;
    av_log_set_callback(logCallback);
    av_log_set_level(AV_LOG_DEBUG);

    std::vector<TracedUnit> units;
    const AVBitStreamFilter *filter = av_bsf_get_by_name("trace_headers");
    AVBSFContext *bsf = nullptr;
    AVPacket *pkt = av_packet_alloc();
    // Each step runs only if the one before it worked. A failure still reaches the cleanup and the
    // parser, which then sees whatever was logged so far.
    bool ok = filter && pkt && av_bsf_alloc(filter, &bsf) == 0;
    if (ok) {
        // The filter picks its syntax reader by codec id, so this has to be set before
        // av_bsf_init().
        bsf->par_in->codec_id = AV_CODEC_ID_H264;
        bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
        ok = av_bsf_init(bsf) == 0;
    }
    if (ok)
        ok = av_new_packet(pkt, static_cast<int>(annexB.size())) == 0;
    if (ok) {
        std::memcpy(pkt->data, annexB.data(), annexB.size());
        // On success the filter takes over the packet's data and leaves pkt blank, so the same
        // packet can receive the output. The output itself is dropped; only the log matters.
        ok = av_bsf_send_packet(bsf, pkt) == 0;
        while (ok && av_bsf_receive_packet(bsf, pkt) == 0)
            av_packet_unref(pkt);
    }
    av_bsf_free(&bsf);
    av_packet_free(&pkt);
    // The default callback goes back in before the sink is cleared, because the sink points at a
    // local string.
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_INFO);
    traceSink = nullptr;
    if (logOut)
        *logOut = log;

    // Lines look like "[trace_headers @ 0x..] 8   profile_idc   01100100 = 100".
    static const std::regex element(R"(\]\s+\d+\s+([A-Za-z0-9_\[\]]+)\s+[01]+\s+=\s+(-?\d+))");
    // A heading line opens a unit and the element lines after it belong to that unit. Elements
    // before the first heading are dropped.
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Sequence Parameter Set") != std::string::npos) {
            units.emplace_back();
            units.back().nalUnitType = 7;
            continue;
        }
        if (line.find("Picture Parameter Set") != std::string::npos) {
            units.emplace_back();
            units.back().nalUnitType = 8;
            continue;
        }
        if (line.find("Slice Header") != std::string::npos) {
            units.emplace_back();
            units.back().nalUnitType = 0; // set from its nal_unit_type below
            continue;
        }
        // Opening a unit here keeps the elements that follow out of the preceding parameter set or
        // slice.
        if (line.find("Supplemental") != std::string::npos || line.find("Access Unit Delimiter") != std::string::npos) {
            units.emplace_back(); // a unit we do not compare
            continue;
        }
        std::smatch m;
        if (!units.empty() && std::regex_search(line, m, element)) {
            std::string name = m[1];
            // Indexed names (offset_for_ref_frame[3]) are collected under
            // their base name, in order.
            const auto bracket = name.find('[');
            // offset_for_ref_frame[0] and offset_for_ref_frame[1] become indexes 0 and 1 of
            // "offset_for_ref_frame".
            if (bracket != std::string::npos)
                name = name.substr(0, bracket);
            units.back().values[name].push_back(std::stoll(m[2]));
            // Only the slice placeholder 0 is replaced; 7, 8 and -1 stay although those units may
            // log a nal_unit_type too.
            if (name == "nal_unit_type" && units.back().nalUnitType == 0)
                units.back().nalUnitType = static_cast<int>(std::stoll(m[2]));
        }
    }
    return units;
}

} // namespace

// logOut receives the text of the whole trace, including units that are filtered out here.
std::vector<TracedUnit> traceParameterSets(const std::vector<uint8_t> &annexB, std::string *logOut)
{
    std::vector<TracedUnit> units = traceUnits(annexB, logOut);
    std::vector<TracedUnit> sets;
    for (auto &u : units)
        if (u.nalUnitType == 7 || u.nalUnitType == 8)
            sets.push_back(std::move(u));
    return sets;
}

// A slice heading that no nal_unit_type followed still has type 0 and is left out.
std::vector<TracedUnit> traceSliceHeaders(const std::vector<uint8_t> &annexB, std::string *logOut)
{
    std::vector<TracedUnit> units = traceUnits(annexB, logOut);
    std::vector<TracedUnit> slices;
    for (auto &u : units)
        if (u.nalUnitType == 1 || u.nalUnitType == 5)
            slices.push_back(std::move(u));
    return slices;
}
