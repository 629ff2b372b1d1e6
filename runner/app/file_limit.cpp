/*
 * Raises the process's soft descriptor limit towards the number asked for, leaves the hard limit
 * alone and returns a text when the need cannot be met. The raise comes before the hard-limit
 * check, so a process that falls short still gets as many descriptors as it may have.
 */
#include "runner/app/file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vedahost {

std::string RaiseOpenFileLimit(std::size_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::string("cannot read the open-file limit: ") + std::strerror(errno);
  }
  const rlim_t want = static_cast<rlim_t>(needed);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    // With 5128 needed, a soft limit of 1024 and a hard limit of 4096, soft becomes 4096 and the
    // hard-limit line below is still returned.
    const rlim_t soft = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
    if (soft > limit.rlim_cur) {
      rlimit raised = limit;
      raised.rlim_cur = soft;
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return std::string("cannot raise the open-file limit to ") + std::to_string(soft) + ": " +
               std::strerror(errno);
      }
    }
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
    return "the site needs " + std::to_string(needed) + " open files but the hard limit is " +
           std::to_string(limit.rlim_max) +
           ": units past it will not connect (raise it: ulimit -Hn, or LimitNOFILE= in the "
           "service)";
  }
  return {};
}

}  // namespace vedahost
