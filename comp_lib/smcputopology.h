// Processor topology and clock from Linux (affinity mask and sysfs).
#pragma once

// Logical processors this process may run on (at least 1).
int smLogicalProcessorCount();
// Distinct physical cores among them (at least 1).
int smCoreCount();
// Processor clock in GHz: the highest rated frequency of the first usable
// processor, else the current clock from /proc/cpuinfo; 0 when unknown.
double smCpuClockGHz();

// Parsing helpers, exposed for tests: a sysfs cpu list ("0-3,8,10-11") to
// a count, and a "cpu MHz" line of /proc/cpuinfo content to MHz.
int smCountCpuList(const char *list);
double smCpuInfoMHz(const char *cpuinfo);
