/*
 * Keeps at most one lesson per server account: learn() creates, tightens or extends it, and
 * inForce() drops the expired ones and turns the rest into limits for the queue.
 */
#include "QuillmereTransfers/Coordinator/ServerSessionLimits.h"

#include <algorithm>

namespace quillmere {

void ServerSessionLimits::learn(const ConnectionProfile& profile, std::size_t sessions, Instant now) {
    const Instant until = now + hold;
    const auto lesson = std::find_if(lessons_.begin(), lessons_.end(), [&](const Lesson& each) {
        return each.profile.hasSameServer(profile) && each.until > now;
    });
    if (lesson == lessons_.end()) {
        // An expired lesson is replaced, not merged, so its old figure cannot hold the new one
        // down.
        std::erase_if(lessons_, [&](const Lesson& each) { return each.profile.hasSameServer(profile); });
        lessons_.push_back(Lesson{profile, sessions, until});
        return;
    }
    // Sessions still logging in count as working when the refusal comes; those that are refused in turn
    // teach the lower figure.
    lesson->sessions = std::min(lesson->sessions, sessions);
    // Extended even when the figure stays: a refusal at 5 sessions against a lesson of 3 keeps 3
    // for another 60 s, while one at 2 lowers it to 2.
    lesson->until = until;
}

std::vector<TransferQueue::AccountLimit> ServerSessionLimits::inForce(Instant now) {
    std::erase_if(lessons_, [&](const Lesson& lesson) { return lesson.until <= now; });
    std::vector<TransferQueue::AccountLimit> limits;
    for (const Lesson& lesson : lessons_) {
        limits.push_back(
            TransferQueue::AccountLimit{lesson.profile, static_cast<std::int64_t>(lesson.sessions)});
    }
    return limits;
}

} // namespace quillmere
