#pragma once
// The memory of a process as the kernel counts it (/proc), for the checks and benchmarks of
// what the program and its web process keep.
//
//   support::resident_mib(pid)      -> VmRSS in MiB (0 when the process is gone)
//   support::pss_mib(pid)           -> its proportional share (Pss of smaps_rollup): pages
//                                      shared with another process count in part
//   support::reset_peak(pid)        from here on, support::peak_mib(pid) counts from the
//   support::peak_mib(pid)             present size (VmHWM)
//   support::web_process_of(pid)    -> the WebKit web process that pid started, if any
//   support::thread_names(pid)      -> the names of its threads (each cut to 15 characters)
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace support {

double resident_mib(pid_t pid);
double pss_mib(pid_t pid);
double peak_mib(pid_t pid);
void reset_peak(pid_t pid);
std::optional<pid_t> web_process_of(pid_t parent);
std::vector<std::string> thread_names(pid_t pid);

}  // namespace support
