/*
 * Exercises the queue of certificate questions that connection attempts wait on. Callers pass a
 * profile, a certificate and a stop token to request and get a task; equal questions share one
 * pending request, and resolve gives its answer to the callers waiting there. A stopped caller
 * leaves with false through a posted event, so the tests run the event loop with runToEnd or
 * runPosted before they look at the result. The random test adds a second thread to race such
 * stops against answers.
 */
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"
#include "support/TestCertificate.h"
#include "support/ui/RunTask.h"

#include <QSignalSpy>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::runToEnd;

// The two values that decide whether a call to request joins a pending one; tests copy a question
// and change one part of it.
struct Question {
    ConnectionProfile profile;
    TLSCertificate certificate;
};

// Two calls must yield certificates with different bytes, because the tests use a second call to
// get "another certificate". Copy a Question to ask the same thing again.
Question question() {
    ConnectionProfile profile = testing::makeProfile("ftp.example.com");
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    profile.port = 21;
    return {profile, TLSCertificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted)};
}

TEST(CertificateApprovalModel, CallersOfTheSameQuestionShareOneRequestAndOneAnswer) {
    CertificateApprovalModel model;
    const Question asked = question();
    Question otherPort = asked;
    otherPort.profile.port = 2121;
    Question otherCertificate = asked;
    otherCertificate.certificate = question().certificate;
    Question otherProfile = asked;
    otherProfile.profile.id = UUID::random();

    // Five calls make four requests: the first two are equal and share one, while the changed
    // port, certificate and profile id open one each, listed in the order asked. The empty stop
    // tokens can never be stopped, so these callers end by an answer alone.
    auto first = model.request(asked.profile, asked.certificate, {});
    auto joined = model.request(asked.profile, asked.certificate, {});
    auto second = model.request(otherPort.profile, otherPort.certificate, {});
    auto third = model.request(otherCertificate.profile, otherCertificate.certificate, {});
    auto fourth = model.request(otherProfile.profile, otherProfile.certificate, {});
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].profile, asked.profile);
    EXPECT_EQ(model.waiterCount(requests[0].id), 2u);
    EXPECT_EQ(requests[1].profile, otherPort.profile);

    // Set before the answer so that the check below shows resolve clearing it; otherwise the next
    // question would come forward with the old question's error.
    model.setError("Could not save certificate approval.");
    model.resolve(requests[0].id, true);
    EXPECT_EQ(model.requests().size(), 3u);
    EXPECT_EQ(model.requests()[0].id, requests[1].id) << "the next question comes forward";
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_TRUE(runToEnd(std::move(first)));
    EXPECT_TRUE(runToEnd(std::move(joined)));
    // Loops over a copy, because resolve takes requests out of the model's own list.
    const auto pending = model.requests();
    for (const auto& request : pending) {
        model.resolve(request.id, false);
    }
    EXPECT_FALSE(runToEnd(std::move(second)));
    EXPECT_FALSE(runToEnd(std::move(third)));
    EXPECT_FALSE(runToEnd(std::move(fourth)));
}

TEST(CertificateApprovalModel, ACallerWhoseStopIsRequestedLeavesWithFalse) {
    CertificateApprovalModel model;
    const Question asked = question();
    std::stop_source leaving;
    std::stop_source staying;
    auto leaver = model.request(asked.profile, asked.certificate, leaving.get_token());
    auto stayer = model.request(asked.profile, asked.certificate, staying.get_token());
    const UUID requestID = model.requests().at(0).id;

    // Both callers wait on one request, so this stop must take out one waiter and leave the
    // request and its id in place.
    leaving.request_stop();
    EXPECT_FALSE(runToEnd(std::move(leaver)));
    EXPECT_EQ(model.requests().size(), 1u) << "the other caller still waits";
    EXPECT_EQ(model.waiterCount(requestID), 1u);

    // Attached after the first caller has left, so the count of one belongs to the removal of the
    // request itself.
    QSignalSpy requestsChanged(&model, &CertificateApprovalModel::requestsChanged);
    staying.request_stop();
    EXPECT_FALSE(runToEnd(std::move(stayer)));
    EXPECT_TRUE(model.requests().empty()) << "its last caller gone, the question goes";
    EXPECT_EQ(requestsChanged.count(), 1);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(runToEnd(model.request(asked.profile, asked.certificate, stopped.get_token())));
    EXPECT_TRUE(model.requests().empty()) << "a caller stopped before asking queues nothing";
    // An answer for an id that is not pending has nobody to end. Running the posted events
    // afterwards gives anything left over from the stops a chance to show up.
    model.resolve(UUID::random(), true);
    runPosted();
}

// Each row changes one copy of the same question and says whether it should still join. Display
// name, folder and limit do not separate questions; profile id, port, protocol, user and
// certificate bytes do.
TEST(CertificateApprovalModel, AQuestionJoinsAPendingOneOnlyWhenProfileServerAndBytesAreTheSame) {
    struct Case {
        const char* name;
        std::function<void(Question&)> change;
        bool joins;
    };
    const std::vector<Case> cases{
        {"the same question", [](Question&) {}, true},
        {"another name, folder and limit",
         [](Question& asked) {
             asked.profile.name = "Renamed";
             asked.profile.defaultRemoteDirectory = "/pub";
             asked.profile.concurrencyLimit = 9;
         },
         true},
        {"another profile id", [](Question& asked) { asked.profile.id = UUID::random(); }, false},
        {"another port", [](Question& asked) { asked.profile.port = 990; }, false},
        {"another protocol",
         [](Question& asked) { asked.profile.connectionProtocol = ConnectionProtocol::ftpsImplicit; }, false},
        {"another user", [](Question& asked) { asked.profile.username = "someone-else"; }, false},
        {"another certificate", [](Question& asked) { asked.certificate = question().certificate; }, false},
    };
    // Made once and copied for the rows, so the certificate bytes stay equal unless a row replaces
    // them.
    const Question first = question();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CertificateApprovalModel model;
        Question second = first;
        row.change(second);
        auto firstCaller = model.request(first.profile, first.certificate, {});
        auto secondCaller = model.request(second.profile, second.certificate, {});
        const auto requests = model.requests();
        ASSERT_EQ(requests.size(), row.joins ? 1u : 2u);
        // The renamed row gives this check its weight: there the second profile differs from the
        // first, yet the shared request must still carry the first.
        EXPECT_EQ(requests[0].profile, first.profile) << "a joined call keeps the first caller's profile";
        EXPECT_EQ(model.waiterCount(requests[0].id), row.joins ? 2u : 1u);

        model.resolve(requests[0].id, true);
        EXPECT_TRUE(runToEnd(std::move(firstCaller)));
        // A separate second question is refused while the first is accepted, so the second
        // caller's answer equals row.joins: true if it shared the first answer, false if it had
        // its own.
        if (!row.joins) {
            model.resolve(requests[1].id, false);
        }
        EXPECT_EQ(runToEnd(std::move(secondCaller)), row.joins);
        EXPECT_TRUE(model.requests().empty());
    }
}

TEST(CertificateApprovalModel, TheLastCallerLeavingClearsTheErrorAndAnAnswerBeforeTheCancellationWins) {
    CertificateApprovalModel model;
    const Question asked = question();
    std::stop_source stop;
    auto leaver = model.request(asked.profile, asked.certificate, stop.get_token());
    model.setError("Could not save certificate approval. Disk full.");
    stop.request_stop();
    EXPECT_FALSE(runToEnd(std::move(leaver)));
    EXPECT_TRUE(model.requests().empty());
    EXPECT_EQ(model.error(), std::nullopt) << "the sheet of a question that went away leaves no error behind";

    // The stop is requested, but the answer comes before its posted cancellation is run.
    std::stop_source late;
    auto answered = model.request(asked.profile, asked.certificate, late.get_token());
    const UUID requestID = model.requests().at(0).id;
    // Nothing runs the event loop between this stop and resolve, so the cancellation is still
    // waiting when the answer takes the caller out.
    late.request_stop();
    model.resolve(requestID, true);
    EXPECT_TRUE(runToEnd(std::move(answered))) << "whoever takes the caller out first answers it";
    // Now the late cancellation runs and must find its caller already gone.
    runPosted();
    EXPECT_TRUE(model.requests().empty());
}

// Callers ask on the main thread, other threads stop them at random moments while the main thread answers
// at random moments: every caller ends exactly once, a caller that was never stopped gets its question's
// answer, and nothing is left in the queue.
TEST(CertificateApprovalModel, RandomAnswersAndCancellationsFromOtherThreadsEndEveryCallerOnce) {
    // The fixed seed repeats the same choices in each test run; the interleaving of the two
    // threads still varies.
    std::mt19937 random(20261214);
    const Question base = question();
    Question other = base;
    // The port is what tells the two questions apart when the loop below looks up which request a
    // caller joined.
    other.profile.port = 990;
    for (int run = 0; run < 1000; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        CertificateApprovalModel model;
        const int callerCount = 1 + static_cast<int>(random() % 4);
        std::vector<std::stop_source> stops(static_cast<std::size_t>(callerCount));
        // Held by shared_ptr because the caller coroutines write to them when they end, which may
        // be after a failed ASSERT has returned from the test.
        auto ends = std::make_shared<std::vector<int>>(stops.size(), 0);
        auto answers = std::make_shared<std::vector<bool>>(stops.size(), false);
        std::vector<UUID> askedRequest;
        for (std::size_t index = 0; index < stops.size(); ++index) {
            const Question& asked = (random() % 2 == 0) ? base : other;
            // The lambda captures nothing and takes all it needs as parameters, which are copied
            // into the coroutine frame. Captures would live in the temporary lambda, which is gone
            // by the time a suspended caller resumes.
            [](QCoro::Task<bool> task, std::shared_ptr<std::vector<int>> ends,
               std::shared_ptr<std::vector<bool>> answers, std::size_t index) -> QCoro::Task<> {
                const bool answer = co_await task;
                (*answers)[index] = answer;
                ++(*ends)[index];
            }(model.request(asked.profile, asked.certificate, stops[index].get_token()), ends, answers,
                                                                              index);
            // No stop or answer can come in yet, since the cancelling thread starts later, so the
            // request just asked for must be in the list.
            const auto requests = model.requests();
            const auto joined = std::find_if(requests.begin(), requests.end(), [&](const auto& request) {
                return request.profile.port == asked.profile.port;
            });
            ASSERT_NE(joined, requests.end());
            askedRequest.push_back(joined->id);
        }

        std::vector<bool> stopped(stops.size());
        for (std::size_t index = 0; index < stops.size(); ++index) {
            stopped[index] = random() % 2 == 0;
        }
        // A random delay of 0 to 1999 turns before each possible stop moves the stops around
        // relative to the answers.
        const unsigned spin = random() % 2000;
        // Holds stops by reference, so the thread has to be joined before that vector goes; the
        // choices in stopped are copied.
        std::thread canceller([&stops, stopped, spin] {
            for (std::size_t index = 0; index < stops.size(); ++index) {
                // The counter is volatile so that the compiler cannot drop the empty loop.
                for (volatile unsigned wait = 0; wait < spin; wait = wait + 1) {
                }
                if (stopped[index]) {
                    stops[index].request_stop();
                }
            }
        });
        std::map<UUID, bool> resolved;
        while (!model.requests().empty()) {
            runPosted(1);
            // The events just run may have removed the last request; without this second look, the
            // modulo by pending.size() below could divide by zero.
            if (model.requests().empty()) {
                break;
            }
            if (random() % 3 == 0) {
                const auto pending = model.requests();
                const auto& chosen = pending[random() % pending.size()];
                const bool trusted = random() % 2 == 0;
                // Kept by request id, so that callers who shared a question can be compared with
                // the one answer it got.
                resolved[chosen.id] = trusted;
                model.resolve(chosen.id, trusted);
            }
        }
        canceller.join();
        // Cancellations may still be posted when the queue is already empty. Waiting for at least
        // one end, not exactly one, lets a caller that ended twice reach the exact check below.
        ASSERT_TRUE(testing::waitUntil(
            [&] { return std::all_of(ends->begin(), ends->end(), [](int count) { return count >= 1; }); }));
        runPosted();
        for (std::size_t index = 0; index < stops.size(); ++index) {
            EXPECT_EQ((*ends)[index], 1);
            // A caller that was not stopped can have ended by an answer alone, so its request must
            // be in resolved. For a stopped one, false may come from a refusal or from the stop,
            // so just a true answer is traced back.
            if (!stopped[index]) {
                ASSERT_TRUE(resolved.contains(askedRequest[index]));
                EXPECT_EQ((*answers)[index], resolved.at(askedRequest[index]));
            } else if ((*answers)[index]) {
                EXPECT_TRUE(resolved.contains(askedRequest[index]) && resolved.at(askedRequest[index]))
                    << "a stopped caller gets true only from an answer that came first";
            }
        }
        EXPECT_TRUE(model.requests().empty());
        for (const UUID& id : askedRequest) {
            EXPECT_EQ(model.waiterCount(id), 0u);
        }
    }
}

// Setting the same value twice must give one signal, so listeners are not woken when nothing
// changed.
TEST(CertificateApprovalModel, SettersSignalOnlyAChange) {
    CertificateApprovalModel model;
    QSignalSpy saving(&model, &CertificateApprovalModel::isSavingChanged);
    QSignalSpy error(&model, &CertificateApprovalModel::errorChanged);
    model.setSaving(true);
    model.setSaving(true);
    model.setError("failed");
    model.setError("failed");
    EXPECT_EQ(saving.count(), 1);
    EXPECT_EQ(error.count(), 1);
}

} // namespace
} // namespace quillmere
