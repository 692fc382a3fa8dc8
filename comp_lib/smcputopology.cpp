// Processor topology and clock from Linux.
#include "smcputopology.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Returns true once the file opens, even if it is empty. *out is then an empty string, which the
// number parsers below turn into 0, so their callers move on to the next source.
bool readFirstLine(const std::string &path, std::string *out)
{
    std::ifstream f(path);
    if (!f)
        return false;
    std::getline(f, *out);
    return true;
}

// *set is meaningful only on true. The call fails on a kernel whose mask is larger than the fixed
// cpu_set_t, and each caller then falls back.
bool usableCpus(cpu_set_t *set)
{
    CPU_ZERO(set);
    return sched_getaffinity(0, sizeof(cpu_set_t), set) == 0;
}

} // namespace

// Adds up inclusive ranges from left to right and stops at the first text that fits no number,
// range or comma, keeping the count so far. "0-3,8,10-11" gives 4 + 1 + 2 = 7; null or empty gives
// 0.
int smCountCpuList(const char *list)
{
    if (!list)
        return 0;
    int count = 0;
    const char *p = list;
    while (*p) {
        char *end = nullptr;
        const long a = std::strtol(p, &end, 10);
        if (end == p)
            break;
        long b = a;
        p = end;
        if (*p == '-') {
            b = std::strtol(p + 1, &end, 10);
            if (end == p + 1)
                break;
            p = end;
        }
        // A reversed or implausibly wide range adds nothing, which keeps the conversion to int in
        // range, but parsing goes on behind it.
        if (b >= a && b - a < 65536)
            count += static_cast<int>(b - a + 1);
        if (*p == ',')
            ++p;
        else
            break;
    }
    return count;
}

// The affinity mask comes first because the online list also counts processors this process may be
// barred from.
int smLogicalProcessorCount()
{
    cpu_set_t set;
    if (usableCpus(&set)) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    std::string online;
    if (readFirstLine("/sys/devices/system/cpu/online", &online)) {
        const int n = smCountCpuList(online.c_str());
        if (n > 0)
            return n;
    }
    return 1;
}

int smCoreCount()
{
    cpu_set_t set;
    if (!usableCpus(&set))
        return 1;
    // Hardware threads of one core share a pair and collapse into one entry. The package belongs
    // to the key because core ids repeat between packages.
    std::set<std::pair<std::string, std::string>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::string package, core;
        if (!readFirstLine(base + "physical_package_id", &package) || !readFirstLine(base + "core_id", &core)) {
            // No topology: count the processor as a core of its own.
            package = "cpu";
            // The processor number keeps this pair unique, and "cpu" cannot equal a numeric
            // package id.
            core = std::to_string(cpu);
        }
        cores.insert({package, core});
    }
    return cores.empty() ? 1 : static_cast<int>(cores.size());
}

double smCpuInfoMHz(const char *cpuinfo)
{
    if (!cpuinfo)
        return 0;
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        // Only the key's start is compared, since padding stands between it and the colon.
        if (line.compare(0, 7, "cpu MHz") != 0)
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const double mhz = std::atof(line.c_str() + colon + 1);
        if (mhz > 0)
            return mhz;
    }
    return 0;
}

double smCpuClockGHz()
{
    cpu_set_t set;
    // Processor 0 stands in when the mask cannot be read.
    int first = 0;
    if (usableCpus(&set))
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) {
                first = cpu;
                break;
            }
    std::string khz;
    if (readFirstLine("/sys/devices/system/cpu/cpu" + std::to_string(first) + "/cpufreq/cpuinfo_max_freq", &khz)) {
        const double v = std::atof(khz.c_str());
        // cpufreq reports kHz: 3600000 / 1e6 = 3.6 GHz.
        if (v > 0)
            return v / 1e6;
    }
    std::ifstream f("/proc/cpuinfo");
    if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        const double mhz = smCpuInfoMHz(ss.str().c_str());
        if (mhz > 0)
            return mhz / 1000.0;
    }
    return 0;
}
