// Reads H.264 parameter sets and slice headers with libavcodec's trace_headers filter and
// returns the traced syntax values by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TracedUnit {
    int nalUnitType = -1;
    // Element name -> values in order of appearance.
    std::map<std::string, std::vector<int64_t>> values;
    int64_t get(const std::string &name, size_t index = 0) const;
    bool has(const std::string &name) const { return values.count(name) != 0; }
};

// Trace an Annex-B byte stream; one entry per parameter-set unit (SPS and
// PPS), in stream order. Empty when libavcodec refused it.
std::vector<TracedUnit> traceParameterSets(const std::vector<uint8_t> &annexB, std::string *log = nullptr);

// The slice headers of an Annex-B byte stream, in stream order (nalUnitType
// 1 or 5); parameter sets and other units are left out.
std::vector<TracedUnit> traceSliceHeaders(const std::vector<uint8_t> &annexB, std::string *log = nullptr);
