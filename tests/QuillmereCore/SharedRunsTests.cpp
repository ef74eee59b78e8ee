#include "QuillmereCore/SharedRuns.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Ticket = SharedRuns::Ticket;

// Callers on threads of their own sharing runs that wait until the test ends them; every step waits for
// the event it needs.
class HeldRuns {
public:
    // Starts caller `name`, which makes a change and waits for it to be covered; returns once it has asked.
    void ask(const std::string& name) {
        std::unique_lock lock(mutex_);
        const Ticket before = runs_.asked();
        callers_[name] = std::async(std::launch::async, [this] {
            std::unique_lock lock(mutex_);
            const Ticket ticket = runs_.ask();
            changed_.notify_all();
            try {
                runs_.await(ticket, lock, changed_, [this](Ticket through) { return held(through); });
                return std::string("covered");
            } catch (const std::runtime_error&) {
                return std::string("failed");
            }
        });
        ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return runs_.asked() > before; }));
    }

    // The last ticket of the run that has started and not yet ended.
    Ticket runningThrough() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return started_.size() > outcomes_.size(); }));
        return started_.size() > outcomes_.size() ? started_.back() : 0;
    }
    void endRun(bool succeeds) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(succeeds);
        changed_.notify_all();
    }
    std::string outcomeOf(const std::string& name) { return callers_.at(name).get(); }
    std::size_t runs() {
        std::lock_guard lock(mutex_);
        return started_.size();
    }
    bool covered(Ticket ticket) {
        std::lock_guard lock(mutex_);
        return runs_.covered(ticket);
    }

private:
    Ticket held(Ticket through) {
        std::unique_lock lock(mutex_);
        started_.push_back(through);
        const std::size_t run = started_.size() - 1;
        changed_.notify_all();
        changed_.wait(lock, [&] { return outcomes_.size() > run; });
        if (!outcomes_[run]) {
            throw std::runtime_error("the sync failed");
        }
        return through;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    SharedRuns runs_;
    std::vector<Ticket> started_;
    std::vector<bool> outcomes_;
    std::map<std::string, std::future<std::string>> callers_;
};

TEST(SharedRuns, CallersShareRunsAndAFailedRunCoversNothingLater) {
    // Steps: "ask X" (caller X makes a change), "run N" (a run for tickets up to N has started), "ok" and
    // "fail" (it ends so), "X covered" and "X failed" (what caller X was told), "runs N" (runs started in
    // all), "ticket N failed" (no later run counts it as covered).
    const struct {
        const char* name;
        std::vector<std::string> steps;
    } cases[] = {
        {"callers that ask during a run share the one after it",
         {"ask A", "run 1", "ask B", "ask C", "ok", "A covered", "run 3", "ok", "B covered", "C covered",
          "runs 2"}},
        {"a failed run fails its callers and those that asked while it ran, whose changes it may have "
         "dropped",
         {"ask A", "run 1", "ask B", "fail", "A failed", "B failed", "runs 1", "ask C", "run 3", "ok",
          "C covered", "ticket 1 failed", "ticket 2 failed"}},
        {"a retry's failure fails the callers that asked while it ran, not those of the run before it",
         {"ask A", "run 1", "ok", "A covered", "ask B", "run 2", "ask C", "fail", "B failed", "C failed",
          "ask D", "run 4", "ok", "D covered", "runs 3", "ticket 3 failed"}},
        {"a success after a failure covers only what was asked after the failure",
         {"ask A", "run 1", "fail", "A failed", "ask B", "run 2", "ok", "B covered", "ticket 1 failed"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HeldRuns held;
        for (const std::string& step : testCase.steps) {
            SCOPED_TRACE(step);
            const std::string argument = step.substr(step.find(' ') + 1);
            if (step.starts_with("ask ")) {
                held.ask(argument);
            } else if (step.starts_with("run ")) {
                ASSERT_EQ(held.runningThrough(), std::stoull(argument));
            } else if (step == "ok" || step == "fail") {
                held.endRun(step == "ok");
            } else if (step.starts_with("runs ")) {
                EXPECT_EQ(held.runs(), std::stoull(argument));
            } else if (step.starts_with("ticket ")) {
                EXPECT_THROW(held.covered(std::stoull(argument)), std::runtime_error);
            } else {
                const std::string caller = step.substr(0, step.find(' '));
                EXPECT_EQ(held.outcomeOf(caller), argument);
            }
        }
    }
}

} // namespace
} // namespace quillmere
