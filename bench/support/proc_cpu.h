// CPU time from /proc, for benchmarks that measure other processes or
// their own threads.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quendo::benchutil {

// User + system CPU seconds from a /proc "stat" file (of a process,
// /proc/PID/stat, or of a thread, /proc/PID/task/TID/stat); with
// `children`, also those of the children it has reaped. 0 when the file
// cannot be read (the process or thread has ended).
inline double CpuSecondsFromStat(const std::string& stat_path, bool children = false) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // Fields after the command name in parentheses; utime, stime, cutime and
  // cstime are the 14th to 17th of the whole line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i == 14 || i == 15 || (children && i >= 16)) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace quendo::benchutil
