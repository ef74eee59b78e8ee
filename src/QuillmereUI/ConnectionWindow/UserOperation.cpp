/*
 * Starts a coroutine that lets the model perform an operation and then reports its end.
 */
#include "QuillmereUI/ConnectionWindow/UserOperation.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <QPointer>
#include <utility>

namespace quillmere {

TaskHandle startUserOperation(QuillmereModel& model, std::function<QCoro::Task<>()> operation,
                              std::function<void()> finished) {
    // Everything is passed as parameters, which the coroutine keeps in its own frame; captures
    // would end with the lambda.
    return TaskHandle::start(
        [](std::stop_token, QPointer<QuillmereModel> model, std::function<QCoro::Task<>()> operation,
           std::function<void()> finished) -> QCoro::Task<> {
            if (!model) {
                co_return;
            }
            co_await model->perform(std::move(operation));
            // The model may have been destroyed during the wait, so it is checked again.
            if (model && finished) {
                finished();
            }
        },
        QPointer(&model), std::move(operation), std::move(finished));
}

} // namespace quillmere
