#pragma once

#include "QuillmereCore/CancellationError.h"
#include "QuillmereSFTP/ChannelControl.h"

#include <atomic>
#include <stop_token>
#include <type_traits>

namespace quillmere {

// Runs one operation of a connection so that cancelling its caller cuts the whole connection at once (the
// outstanding request then fails and the work returns), and reports the cancellation, not the cut, as the
// outcome. A caller cancelled before the work starts sends nothing. A value that arrives after the caller
// was cancelled is dropped.
template <class Work>
auto guardedRun(ChannelControl& control, const std::stop_token& stop, Work&& work)
    -> std::invoke_result_t<Work> {
    std::stop_callback cancellation(stop, [&control] { control.abort(); });
    throwIfCancelled(stop);
    if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
        try {
            work();
        } catch (...) {
            throwIfCancelled(stop);
            throw;
        }
        throwIfCancelled(stop);
    } else {
        try {
            auto value = work();
            throwIfCancelled(stop);
            return value;
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            throwIfCancelled(stop);
            throw;
        }
    }
}

} // namespace quillmere
