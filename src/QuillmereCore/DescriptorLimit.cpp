/*
 * Lifts the process's soft descriptor limit to its hard one; if that fails, the old limit silently
 * stays.
 */
#include "QuillmereCore/DescriptorLimit.h"

#include <sys/resource.h>

namespace quillmere {

void raiseDescriptorLimit() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace quillmere
