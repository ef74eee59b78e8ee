#pragma once

#include "QuillmereUI/Toolkit/Async.h"

#include <functional>

namespace quillmere {

class QuillmereModel;

// Runs `operation` as a user operation of the model (refreshed after success; a failure is logged and shown
// in the application-wide alert) without waiting for it. `finished`, when given, runs on the main thread once
// the operation has ended, however it ended, unless the model went away first.
TaskHandle startUserOperation(QuillmereModel& model, std::function<QCoro::Task<>()> operation,
                              std::function<void()> finished = {});

} // namespace quillmere
