/*
 * Drives the transfer queue through its public calls and checks the resulting jobs and instances,
 * the value or typed error that comes back, and how often the store was saved. The usual path is
 * to add jobs through a QueueFixture, claim them as attempts, and pass the attempt id along with
 * progress, failure or completion, since a report with another id has no effect. Launch tests
 * start from a prepared snapshot or a real file instead. Two commit tests swap in a store whose
 * durability is switched by hand, so that threads can be held between handing over a change and
 * seeing it on disk.
 */
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "TransferQueueTestSupport.h"
#include "support/TemporaryDirectory.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <thread>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using ErrorCase = TransferQueueError::Case;

// A self-signed Ed25519 certificate, enough for a profile to record an approval of its bytes.
Bytes selfSignedCertificateDER() {
    // The OpenSSL objects are owned together with their free functions, so they are released on
    // return. The quick keygen call takes extra arguments for some key types; Ed25519 needs none.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    // The version field of X.509 counts from zero, so 2 stands for version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // The validity runs from the moment of the call to 86400 seconds, one day, later. Making the
    // certificate at run time keeps it from expiring between test runs.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The first -1 lets OpenSSL measure the string itself, the second appends the entry at the end
    // of the name, and 0 makes it a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ftp.example.com"), -1, -1, 0);
    // Using the subject as issuer is what makes the certificate self-signed. It has to be set
    // before signing, because the signature covers the issuer too.
    X509_set_issuer_name(certificate.get(), name);
    // Ed25519 does its own hashing, so the digest has to be null here. Signing comes last because
    // a field changed afterwards would no longer agree with the signature.
    X509_sign(certificate.get(), key.get(), nullptr);
    // With a null output the encoder just returns the length it needs, which sizes the buffer for
    // the second call.
    Bytes der(static_cast<std::size_t>(i2d_X509(certificate.get(), nullptr)));
    // The encoder moves the pointer it is given past the bytes it wrote, so it gets a separate
    // cursor and not the buffer's own pointer.
    unsigned char* cursor = der.data();
    i2d_X509(certificate.get(), &cursor);
    return der;
}

// Keeps the order of the list, so comparing two results checks the position of the jobs as well as
// their presence.
std::vector<UUID> idsOf(const std::vector<TransferJob>& jobs) {
    std::vector<UUID> ids;
    for (const TransferJob& job : jobs) {
        ids.push_back(job.id);
    }
    return ids;
}

// Takes the id of the job inside each attempt, not the attempt's own id, which is new for each
// claim and could not be predicted by a test.
std::vector<UUID> jobIDsOf(const std::vector<TransferAttempt>& attempts) {
    std::vector<UUID> ids;
    for (const TransferAttempt& attempt : attempts) {
        ids.push_back(attempt.job.id);
    }
    return ids;
}

// --- Enqueue ---

TEST(TransferQueueEnqueue, EmptyAndRepeatedRequests) {
    QueueFixture fixture;
    // Save counts are compared with this starting value, so whatever the fixture's set-up wrote
    // does not matter.
    const int saves = fixture.store->saveCount();
    EXPECT_TRUE(fixture.queue->enqueue({}).empty());
    EXPECT_EQ(fixture.store->saveCount(), saves);

    const TransferJob request = makeJob(fixture.instance.id);
    TransferJob twin = request;
    twin.id = UUID::random();
    // The second request has no stored job to match yet. It matches the first one from the same
    // call, and its outcome carries that job with that job's id, so one job is added and one save
    // is made for the pair.
    const auto outcomes = fixture.queue->enqueue({request, twin});
    EXPECT_EQ(outcomes, (std::vector<EnqueueOutcome>{EnqueueOutcome::added(request),
                                                     EnqueueOutcome::matched(request)}));
    EXPECT_EQ(idsOf(fixture.queue->snapshot().jobs), std::vector<UUID>{request.id});
    EXPECT_EQ(fixture.store->saveCount(), saves + 1);

    // Matching changes nothing and writes nothing.
    EXPECT_EQ(fixture.queue->enqueue({twin}), std::vector<EnqueueOutcome>{EnqueueOutcome::matched(request)});
    EXPECT_EQ(fixture.store->saveCount(), saves + 1);
}

// Each row begins with a request for the same download as the existing job and changes one
// property, so a failing row names the property that was judged wrongly.
TEST(TransferQueueEnqueue, WhatCountsAsTheSameDownload) {
    QueueFixture fixture;
    // The copy gets its own profile id and name but keeps host and user. A match through it shows
    // that the server account decides, not the identity of the profile.
    ConnectionProfile sameServer = fixture.instance.profile;
    sameServer.id = UUID::random();
    sameServer.name = "Same server, another profile";
    const ConnectionInstance twinInstance = makeInstance(2, sameServer);
    const ConnectionInstance otherServer = makeInstance(2, makeProfile("other.example.com"));
    const ConnectionInstance otherUser = makeInstance(2, makeProfile("files.example.com", "bob"));
    for (const auto& instance : {twinInstance, otherServer, otherUser}) {
        fixture.queue->addInstance(instance);
    }
    TransferJob existing = makeJob(fixture.instance.id, "/srv/docs", "docs");
    existing.kind.reset(); // an unknown kind counts as a file
    // The true marks the URL as a directory, which gives it a trailing separator. A later row
    // leaves the separator out and must still match.
    existing.destination.directory = URL::fileURL("/home/ann/Downloads", true);
    fixture.add(existing);

    struct Case {
        std::string name;
        std::function<void(TransferJob&)> change;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"identical", [](TransferJob&) {}, true},
        {"kind file", [](TransferJob& r) { r.kind = RemoteEntryKind::file; }, true},
        {"kind directory", [](TransferJob& r) { r.kind = RemoteEntryKind::directory; }, false},
        {"folder with dot segments",
         [](TransferJob& r) {
             // Resolving the dot segments gives /home/ann/Downloads again: "." adds nothing and
             // ".." cancels Music.
             r.destination.directory = *URL::parse("file:///home/ann/./Music/../Downloads");
         },
         true},
        {"folder without trailing separator",
         [](TransferJob& r) { r.destination.directory = URL::fileURL("/home/ann/Downloads"); }, true},
        {"another folder", [](TransferJob& r) { r.destination.directory = URL::fileURL("/home/ann", true); },
         false},
        {"bookmark plays no part",
         [](TransferJob& r) {
             r.destination.bookmark = Bytes{1, 2};
         },
         true},
        {"another remote path", [](TransferJob& r) { r.remotePath = "/srv/docs/"; }, false},
        {"another name", [](TransferJob& r) { r.destination.preferredFileName = "Docs"; }, false},
        {"other instance, same server", [&](TransferJob& r) { r.connectionInstanceID = twinInstance.id; },
         true},
        {"other server", [&](TransferJob& r) { r.connectionInstanceID = otherServer.id; }, false},
        {"other user", [&](TransferJob& r) { r.connectionInstanceID = otherUser.id; }, false},
    };
    for (const Case& c : cases) {
        // The request carries no remote version although the existing job has one, so the matching
        // rows also show that the version plays no part.
        TransferJob request = TransferJob::make(fixture.instance.id, existing.remotePath,
                                                existing.destination, std::nullopt, RemoteEntryKind::file);
        // Puts back the absent kind in place of the file kind passed above, so the "identical" row
        // really has the same kind. It must run before the row's change, which may set a kind of
        // its own.
        request.kind = existing.kind;
        c.change(request);
        const auto outcomes = fixture.queue->enqueue({request});
        ASSERT_EQ(outcomes.size(), 1u);
        // Compares the two booleans with each other, so a missing match and an unwanted match both
        // fail here.
        EXPECT_EQ(outcomes[0].outcome == EnqueueOutcome::Case::matched, c.matches) << c.name;
        if (c.matches) {
            EXPECT_EQ(outcomes[0].job.id, existing.id) << c.name;
        } else {
            fixture.queue->remove(request.id); // keep the list to the one existing job
        }
    }
}

TEST(TransferQueueEnqueue, OnlyJobsThatWillStillDeliverAreMatched) {
    struct Case {
        std::string name;
        std::function<void(QueueFixture&, const TransferJob&)> prepare;
        bool matches;
    };
    // Fits claimOne to the parameters the rows have at hand. The fixture holds a single job at
    // that point, so the attempt returned belongs to that job.
    const auto claim = [](QueueFixture& f, const TransferJob&) {
        return f.claimOne();
    };
    const std::vector<Case> cases = {
        {"paused", [](QueueFixture& f, const TransferJob& j) { f.queue->pause(j.id); }, true},
        {"waiting",
         [&](QueueFixture& f, const TransferJob& j) {
             // The claim is an argument of the call, so it has run by the time the failure is
             // recorded, and the attempt it reports on is the job's current one.
             f.queue->recordFailure(j.id, claim(f, j), TransferFailure::retry(RetryReason::stalled), testNow,
                                    {});
         },
         true},
        {"needs attention (disk full)",
         [&](QueueFixture& f, const TransferJob& j) {
             f.queue->recordFailure(j.id, claim(f, j),
                                    TransferFailure::needsAttention(TransferIssue::diskFull), testNow, {});
         },
         true},
        {"being removed",
         [&](QueueFixture& f, const TransferJob& j) {
             // The claim matters: a running job that is removed stays in the list until its
             // attempt has ended, whereas a job without an attempt would be gone and there would
             // be nothing left to compare.
             claim(f, j);
             f.queue->remove(j.id);
         },
         false},
        {"interrupted removal",
         [&](QueueFixture& f, const TransferJob& j) {
             // The attempt id is kept because the interruption has to name the attempt that was
             // being cancelled.
             const UUID attempt = claim(f, j);
             f.queue->remove(j.id);
             f.queue->markRemovalInterrupted({j.id, attempt}, {});
         },
         false},
        {"completed",
         [&](QueueFixture& f, const TransferJob& j) {
             const UUID attempt = claim(f, j);
             // 1000 is the full size of the fixture's file. Completion is refused until the stored
             // byte count has reached it.
             f.queue->recordProgress(j.id, attempt, 1000, *j.remoteVersion);
             f.queue->complete(j.id, attempt, URL::fileURL("/home/ann/Downloads/report.pdf"), {});
         },
         false},
    };
    for (const Case& c : cases) {
        QueueFixture fixture;
        const TransferJob existing = fixture.add();
        c.prepare(fixture, existing);
        // Taken after the preparation, because a matched outcome has to carry the job as it is
        // now, for instance paused, and not as it was first added.
        const TransferJob before = *fixture.queue->job(existing.id);
        TransferJob request = existing;
        request.id = UUID::random();
        // A request that is paused or already has bytes is refused, so the copy is put into a
        // fresh state before it is enqueued.
        request.state = TransferState::queued();
        request.durableByteCount = 0;
        const auto outcomes = fixture.queue->enqueue({request});
        EXPECT_EQ(outcomes[0], c.matches ? EnqueueOutcome::matched(before) : EnqueueOutcome::added(request))
            << c.name;
        // Holds in both cases: neither a match nor a second job for the same download may touch
        // the existing one.
        EXPECT_EQ(fixture.queue->job(existing.id), before) << c.name;
    }
}

TEST(TransferQueueEnqueue, RefusedRequestsAddNothing) {
    QueueFixture fixture;
    // The valid job stands first in each refused call below. If requests were added one by one it
    // would remain in the list, so the empty list at the end proves that a call adds either the
    // whole batch or nothing.
    const TransferJob good = makeJob(fixture.instance.id, "/srv/good");
    TransferJob started = makeJob(fixture.instance.id, "/srv/started");
    started.durableByteCount = 1;
    TransferJob paused = makeJob(fixture.instance.id, "/srv/paused");
    paused.state = TransferState::paused();
    const TransferJob orphan = makeJob(UUID::random(), "/srv/orphan");
    // The separator makes "a/b" unusable as a single file name. This is reported with the error
    // type of the destination code, which queueError does not catch, hence the separate
    // EXPECT_THROW below.
    const TransferJob badName = makeJob(fixture.instance.id, "/srv/bad", "a/b");
    const int saves = fixture.store->saveCount();

    EXPECT_EQ(queueError([&] { fixture.queue->enqueue({good, started}); }), ErrorCase::invalidSnapshot);
    EXPECT_EQ(queueError([&] { fixture.queue->enqueue({good, paused}); }), ErrorCase::invalidSnapshot);
    EXPECT_EQ(queueError([&] { fixture.queue->appendJobs({good, started}); }), ErrorCase::invalidSnapshot);
    EXPECT_EQ(queueError([&] { fixture.queue->enqueue({good, orphan}); }), ErrorCase::instanceNotFound);
    EXPECT_THROW(fixture.queue->enqueue({good, badName}), DestinationPublicationError);
    EXPECT_TRUE(fixture.queue->snapshot().jobs.empty());
    EXPECT_EQ(fixture.store->saveCount(), saves);

    // appendJobs does not match and always writes.
    fixture.queue->appendJobs({good});
    TransferJob twin = good;
    twin.id = UUID::random();
    fixture.queue->appendJobs({twin});
    fixture.queue->appendJobs({});
    EXPECT_EQ(idsOf(fixture.queue->snapshot().jobs), (std::vector<UUID>{good.id, twin.id}));
    // Two single jobs and one empty list make three saves; enqueue, by contrast, writes nothing
    // for an empty list.
    EXPECT_EQ(fixture.store->saveCount(), saves + 3);
}

// --- Claiming ---

TEST(TransferQueueClaiming, ClaimsInListOrderWithinEachInstancesLimit) {
    QueueFixture fixture;
    // With two slots here and one on the second instance, the claim takes a1, b1 and a2. Then b2
    // finds its instance full, and a3 finds both slots of the first instance taken.
    fixture.queue->setConcurrencyLimit(2, fixture.instance.id);
    const ConnectionInstance second = makeInstance(1);
    fixture.queue->addInstance(second);
    const TransferJob a1 = fixture.add("/a1");
    const TransferJob b1 = fixture.add(makeJob(second.id, "/b1"));
    const TransferJob a2 = fixture.add("/a2");
    const TransferJob b2 = fixture.add(makeJob(second.id, "/b2"));
    const TransferJob a3 = fixture.add("/a3");

    const auto attempts = fixture.queue->claimAttempts(testNow);
    EXPECT_EQ(jobIDsOf(attempts), (std::vector<UUID>{a1.id, b1.id, a2.id}));
    for (const TransferAttempt& attempt : attempts) {
        // The attempt carries the job as it is after the claim, already transferring under the
        // attempt's id, so a caller does not have to read the job again.
        EXPECT_EQ(attempt.job.state, TransferState::transferring(attempt.id));
        EXPECT_EQ(fixture.queue->job(attempt.job.id), attempt.job);
    }
    EXPECT_NE(attempts[0].id, attempts[2].id);

    // Full: nothing eligible, nothing written.
    const int saves = fixture.store->saveCount();
    EXPECT_TRUE(fixture.queue->claimAttempts(testNow).empty());
    EXPECT_EQ(fixture.store->saveCount(), saves);

    // With one of the first instance's slots freed, one more job of it runs.
    fixture.queue->recordFailure(a1.id, attempts[0].id,
                                 TransferFailure::needsAttention(TransferIssue::localIO), testNow, {});
    EXPECT_EQ(jobIDsOf(fixture.queue->claimAttempts(testNow)), std::vector<UUID>{a3.id});
    EXPECT_EQ(fixture.stateOf(b2.id), TransferState::queued());
}

// A server account's limit counts the active jobs of every instance of that account together; an account it
// does not name keeps its instances' limits. A job refused for the limit goes back to queued with nothing
// counted against it.
TEST(TransferQueueClaiming, AnAccountLimitHoldsItsInstancesTogetherAndARequeuedJobWaitsItsTurn) {
    QueueFixture fixture;
    // Built from the same profile, so this is a second instance of the same account with four
    // slots of its own.
    const ConnectionInstance sameAccount = makeInstance(4, fixture.instance.profile);
    ConnectionProfile otherProfile = fixture.instance.profile;
    // Another user name on the same host is enough to make it a different account.
    otherProfile.username = "someone-else";
    const ConnectionInstance otherAccount = makeInstance(4, otherProfile);
    fixture.queue->addInstance(sameAccount);
    fixture.queue->addInstance(otherAccount);
    const TransferJob a1 = fixture.add("/a1");
    const TransferJob b1 = fixture.add(makeJob(sameAccount.id, "/b1"));
    const TransferJob a2 = fixture.add("/a2");
    const TransferJob c1 = fixture.add(makeJob(otherAccount.id, "/c1"));
    const TransferJob c2 = fixture.add(makeJob(otherAccount.id, "/c2"));
    // The last member pairs the account with a limit of 2. a1 and b1 use it up across two
    // instances, so a2 is refused although its own instance has three slots free. c1 and c2 belong
    // to the unnamed account and are held just by their instance's limit of 4.
    const TransferQueue::ClaimFilter filter{testNow, {}, {}, {{fixture.instance.profile, 2}}};

    const auto attempts = fixture.queue->claimAttempts(filter);
    EXPECT_EQ(jobIDsOf(attempts), (std::vector<UUID>{a1.id, b1.id, c1.id, c2.id}));
    EXPECT_TRUE(fixture.queue->claimAttempts(filter).empty());

    EXPECT_TRUE(fixture.queue->requeue(b1.id, attempts[1].id));
    // The first call took the attempt away from b1, so the same id no longer names a running
    // attempt and the repeat is turned down without an error.
    EXPECT_FALSE(fixture.queue->requeue(b1.id, attempts[1].id)) << "only the job's own attempt";
    EXPECT_EQ(fixture.stateOf(b1.id), TransferState::queued());
    EXPECT_EQ(fixture.queue->job(b1.id)->consecutiveFailureCount, 0u);
    // The place it left goes to the first due job of the account, itself.
    EXPECT_EQ(jobIDsOf(fixture.queue->claimAttempts(filter)), std::vector<UUID>{b1.id});
    // One place was free, and b1 comes before a2 in the list, so a2 has to wait once more.
    EXPECT_EQ(fixture.stateOf(a2.id), TransferState::queued());
}

TEST(TransferQueueClaiming, DueRetriesAndSkips) {
    QueueFixture fixture;
    fixture.queue->setConcurrencyLimit(2, fixture.instance.id);
    const TransferJob waiting = fixture.add("/waiting");
    // Claimed while it is the only job in the queue, so the attempt is certain to be its own; the
    // other two jobs are added afterwards.
    const UUID attempt = fixture.claimOne();
    fixture.queue->recordFailure(waiting.id, attempt, TransferFailure::retry(RetryReason::stalled), testNow,
                                 {});
    // Read back from the job instead of computed here, so this test does not depend on the length
    // of the first wait.
    const Date due = fixture.stateOf(waiting.id).retry()->at;
    const TransferJob skipped = fixture.add("/skipped");
    const TransferJob queued = fixture.add("/queued");

    // A millisecond early, the first job is not yet due and the second is skipped by the call, so
    // the third starts and takes one of the two slots. The claim at the exact date then fills the
    // other.
    EXPECT_EQ(jobIDsOf(fixture.queue->claimAttempts(due.addingSeconds(-0.001), {}, {skipped.id})),
              std::vector<UUID>{queued.id});
    // Exactly at its date the retry is due; the skipped job's instance is full anyway.
    EXPECT_EQ(jobIDsOf(fixture.queue->claimAttempts(due)), std::vector<UUID>{waiting.id});
    EXPECT_TRUE(fixture.queue->claimAttempts(due).empty());

    // A skipped active job still takes a slot: with the limit at 3 only one more may start.
    fixture.queue->setConcurrencyLimit(3, fixture.instance.id);
    const TransferJob extra = fixture.add("/extra");
    // The second argument passes over whole instances. One of the three slots is free here, so the
    // empty result comes from that argument and not from the limit.
    EXPECT_TRUE(fixture.queue->claimAttempts(due, {fixture.instance.id}).empty());
    // Both jobs named here are active. If skipping them also freed their slots, three would seem
    // open and the last job would start together with this one.
    EXPECT_EQ(jobIDsOf(fixture.queue->claimAttempts(due, {}, {waiting.id, queued.id})),
              std::vector<UUID>{skipped.id});
    EXPECT_EQ(fixture.stateOf(extra.id), TransferState::queued());
}

// Twenty jobs are queued and none finishes, so however the eighty calls from eight threads
// interleave, the claims have to add up to exactly the limit of 3. A larger sum would mean that
// two threads had counted the same free slot.
TEST(TransferQueueClaiming, ConcurrentClaimsNeverExceedALimit) {
    QueueFixture fixture;
    fixture.queue->setConcurrencyLimit(3, fixture.instance.id);
    for (int index = 0; index < 20; ++index) {
        fixture.add("/file" + std::to_string(index));
    }
    std::atomic<int> claimed{0};
    {
        // A jthread joins when it is destroyed, so the end of this scope waits for the threads and
        // the total is final when it is read.
        std::vector<std::jthread> threads;
        for (int index = 0; index < 8; ++index) {
            threads.emplace_back([&] {
                for (int round = 0; round < 10; ++round) {
                    claimed += static_cast<int>(fixture.queue->claimAttempts(testNow).size());
                }
            });
        }
    }
    EXPECT_EQ(claimed.load(), 3);
}

// A completion hands the slot it frees to the next due job of its instance in the same save; the filter
// and the other instances' limits hold as in any claim, and a completion that is not made claims nothing.
TEST(TransferQueueClaiming, ACompletionClaimsTheJobsDueNextInTheSameSave) {
    QueueFixture fixture;
    // One slot on each instance: the first job and the busy one fill both, and what starts later
    // depends on which slot is freed.
    fixture.queue->setConcurrencyLimit(1, fixture.instance.id);
    const ConnectionInstance other = makeInstance(1);
    fixture.queue->addInstance(other);
    const TransferJob first = fixture.add("/first");
    const TransferJob busy = fixture.add(makeJob(other.id, "/busy"));
    const TransferJob skipped = fixture.add("/skipped");
    const TransferJob next = fixture.add("/next");
    const TransferJob waiting = fixture.add(makeJob(other.id, "/waiting"));
    const auto running = fixture.queue->claimAttempts(testNow);
    // Has to stop the test on failure, because the attempts are indexed below.
    ASSERT_EQ(jobIDsOf(running), (std::vector<UUID>{first.id, busy.id}));
    const URL destination = URL::fileURL("/home/ann/Downloads/first");
    const RemoteFileVersion version = *first.remoteVersion;
    // The skipped job stands before the next one in the list, so without this entry it would be
    // the one to take the freed slot.
    const TransferQueue::ClaimFilter filter{testNow, {}, {skipped.id}};

    // Another attempt's report changes nothing and claims nothing.
    const int saves = fixture.store->saveCount();
    // An unknown attempt id is answered with a completion that is not made, not with an error,
    // because such a report may simply have come too late.
    EXPECT_FALSE(fixture.queue
                     ->completeWithProgressAndClaim(first.id, UUID::random(), version.byteCount, version,
                                                    destination, std::nullopt, filter)
                     .completed);
    // A completion that throws claims nothing either.
    EXPECT_EQ(queueError([&] {
                  fixture.queue->completeWithProgressAndClaim(
                      first.id, running[0].id, version.byteCount + 1,
                      RemoteFileVersion{version.byteCount + 1, std::nullopt}, destination, std::nullopt,
                      filter);
              }),
              ErrorCase::sourceChanged);
    EXPECT_EQ(fixture.store->saveCount(), saves);
    EXPECT_EQ(fixture.stateOf(next.id), TransferState::queued());

    const TransferQueue::Completion completion = fixture.queue->completeWithProgressAndClaim(
        first.id, running[0].id, version.byteCount, version, destination, std::nullopt, filter);
    EXPECT_TRUE(completion.completed);
    EXPECT_EQ(jobIDsOf(completion.claimed), std::vector<UUID>{next.id});
    EXPECT_EQ(fixture.store->saveCount(), saves + 1);
    EXPECT_TRUE(fixture.stateOf(first.id).is(TransferState::Case::completed));
    // The attempt handed back is the one stored on the job, so its later reports will be accepted.
    EXPECT_EQ(fixture.stateOf(next.id), TransferState::transferring(completion.claimed[0].id));
    EXPECT_EQ(fixture.queue->job(next.id), completion.claimed[0].job);
    // The other instance is still full, and the skipped job stays queued.
    EXPECT_EQ(fixture.stateOf(waiting.id), TransferState::queued());
    EXPECT_EQ(fixture.stateOf(skipped.id), TransferState::queued());

    // Without a filter a completion claims nothing: the slot waits for the next claim.
    const RemoteFileVersion nextVersion = *next.remoteVersion;
    const TransferQueue::Completion alone =
        fixture.queue->completeWithProgressAndClaim(next.id, completion.claimed[0].id, nextVersion.byteCount,
                                                    nextVersion, destination, std::nullopt, std::nullopt);
    EXPECT_TRUE(alone.completed);
    EXPECT_TRUE(alone.claimed.empty());
    EXPECT_EQ(fixture.stateOf(skipped.id), TransferState::queued());
}

// --- Attempt outcomes ---

TEST(TransferQueueAttempts, ProgressRulesAndFailureCount) {
    QueueFixture fixture;
    const TransferJob job = fixture.add();
    UUID attempt = fixture.claimOne();
    // The first failure raises the count to 1. Resuming puts the job back in the queue without
    // waiting for its retry date and leaves the count alone, so the next attempt starts with it.
    fixture.queue->recordFailure(job.id, attempt, TransferFailure::retry(RetryReason::stalled), testNow, {});
    fixture.queue->resume(job.id);
    attempt = fixture.claimOne();
    const RemoteFileVersion version = *job.remoteVersion;
    // Reads the job from the queue each time; the copy made when it was added does not follow
    // later changes.
    const auto current = [&] {
        return *fixture.queue->job(job.id);
    };

    ASSERT_TRUE(fixture.queue->recordProgress(job.id, attempt, 0, version));
    EXPECT_EQ(current().consecutiveFailureCount, 1u) << "no growth keeps the failure count";
    // Going from 0 to 400 stored bytes is real growth, and that is what clears the failure count.
    ASSERT_TRUE(fixture.queue->recordProgress(job.id, attempt, 400, version));
    EXPECT_EQ(current().consecutiveFailureCount, 0u);
    EXPECT_EQ(current().durableByteCount, 400u);

    fixture.queue->recordFailure(job.id, attempt, TransferFailure::retry(RetryReason::stalled), testNow, {});
    fixture.queue->resume(job.id);
    attempt = fixture.claimOne();
    // Falling from 400 to 100 bytes is accepted, as when an attempt has to begin further back, but
    // it is not growth, so the failure recorded just before still counts.
    ASSERT_TRUE(fixture.queue->recordProgress(job.id, attempt, 100, version));
    EXPECT_EQ(current().durableByteCount, 100u) << "a smaller count is stored";
    EXPECT_EQ(current().consecutiveFailureCount, 1u);

    // Another version wins over too many bytes; neither changes the job.
    const TransferJob before = current();
    RemoteFileVersion changed = version;
    changed.modificationDate = version.modificationDate->addingSeconds(1);
    // 5000 bytes would also be too many for a file of 1000, so this call breaks both rules and
    // shows which is checked first. The next one keeps the version and goes a single byte over.
    EXPECT_EQ(queueError([&] { fixture.queue->recordProgress(job.id, attempt, 5000, changed); }),
              ErrorCase::sourceChanged);
    EXPECT_EQ(queueError([&] { fixture.queue->recordProgress(job.id, attempt, 1001, version); }),
              ErrorCase::invalidProgress);
    EXPECT_EQ(current(), before);
}

TEST(TransferQueueAttempts, AVersionWithoutADateTakesTheDateTheDownloadFound) {
    QueueFixture fixture;
    const TransferJob job = fixture.add(TransferJob::make(fixture.instance.id, "/srv/x", makeDestination("x"),
                                                          RemoteFileVersion{50, std::nullopt}));
    const UUID attempt = fixture.claimOne();
    const RemoteFileVersion dated{50, Date{700000000.25}};
    // The size agrees and the stored version has no date to contradict, so the dated version is
    // accepted and replaces it.
    ASSERT_TRUE(fixture.queue->recordProgress(job.id, attempt, 10, dated));
    EXPECT_EQ(fixture.queue->job(job.id)->remoteVersion, dated);

    // From then on the date must be found again.
    for (const RemoteFileVersion& other :
         {RemoteFileVersion{50, Date{700000001.25}}, RemoteFileVersion{50, std::nullopt}}) {
        EXPECT_EQ(queueError([&] { fixture.queue->recordProgress(job.id, attempt, 20, other); }),
                  ErrorCase::sourceChanged);
    }
    // Completing with a progress report applies the same version rule. The 10 bytes checked
    // afterwards come from the one accepted report, so the refused reports left nothing behind.
    EXPECT_EQ(queueError([&] {
                  fixture.queue->completeWithProgress(job.id, attempt, 51,
                                                      RemoteFileVersion{51, std::nullopt},
                                                      URL::fileURL("/home/ann/Downloads/x"), std::nullopt);
              }),
              ErrorCase::sourceChanged);
    EXPECT_EQ(fixture.queue->job(job.id)->durableByteCount, 10u);
}

// A folder's version is its files' total: a download that leaves out items the server no longer finds
// completes with the smaller total it copied. A larger total, or a file's smaller size, is another source.
TEST(TransferQueueAttempts, AFolderTotalMayShrinkByItemsLeftOut) {
    struct Row {
        const char* description;
        std::optional<RemoteEntryKind> kind;
        RemoteFileVersion found;
        bool admitted;
    };
    // The stored total is 50 in each row. 30 without a date is admitted for a job recorded as a
    // directory, while the same 30 with a date, for a file or for a job without a kind is refused,
    // and so is 51.
    const Row rows[] = {
        {"a folder with items left out", RemoteEntryKind::directory, RemoteFileVersion{30, std::nullopt},
         true},
        {"a folder that grew", RemoteEntryKind::directory, RemoteFileVersion{51, std::nullopt}, false},
        {"a folder total with a date", RemoteEntryKind::directory, RemoteFileVersion{30, Date{700000000}},
         false},
        {"a file that shrank", RemoteEntryKind::file, RemoteFileVersion{30, std::nullopt}, false},
        {"a job of no recorded kind", std::nullopt, RemoteFileVersion{30, std::nullopt}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        // A new queue for each row, because an admitted row ends with its job completed.
        QueueFixture fixture;
        const TransferJob job =
            fixture.add(TransferJob::make(fixture.instance.id, "/srv/x", makeDestination("x"),
                                          RemoteFileVersion{50, std::nullopt}, row.kind));
        const UUID attempt = fixture.claimOne();
        const auto complete = [&] {
            return fixture.queue->completeWithProgress(job.id, attempt, row.found.byteCount, row.found,
                                                       URL::fileURL("/home/ann/Downloads/x"), std::nullopt);
        };
        if (row.admitted) {
            EXPECT_TRUE(complete());
            // The smaller total replaces the stored 50. Otherwise the job would look 20 bytes
            // short of its own version.
            EXPECT_EQ(fixture.queue->job(job.id)->remoteVersion, row.found);
            EXPECT_TRUE(fixture.queue->job(job.id)->state.is(TransferState::Case::completed));
        } else {
            // queueError takes a function without a result, so the bool of the lambda is dropped
            // and the same lambda serves both branches.
            EXPECT_EQ(queueError(complete), ErrorCase::sourceChanged);
        }
    }
}

TEST(TransferQueueAttempts, FirstProgressRecordsTheVersion) {
    QueueFixture fixture;
    // Made without a version, so there is nothing to compare the first report with, and what it
    // found becomes the version that later reports must agree with.
    const TransferJob job =
        fixture.add(TransferJob::make(fixture.instance.id, "/srv/x", makeDestination("x")));
    const UUID attempt = fixture.claimOne();
    const RemoteFileVersion version{50, std::nullopt};
    ASSERT_TRUE(fixture.queue->recordProgress(job.id, attempt, 50, version));
    EXPECT_EQ(fixture.queue->job(job.id)->remoteVersion, version);
    // Passes because the 50 bytes reported above equal the size that the same report recorded.
    ASSERT_TRUE(
        fixture.queue->complete(job.id, attempt, URL::fileURL("/home/ann/Downloads/x"), "Skipped 1 item."));
    EXPECT_EQ(fixture.queue->job(job.id)->statusDetail, "Skipped 1 item.");
}

TEST(TransferQueueAttempts, RetryWaitsGrowAndTheCountSaturates) {
    QueueFixture fixture;
    const TransferJob job = fixture.add();
    std::vector<double> waits;
    // Each failure is recorded at the same instant, so the waits can be compared directly.
    // Resuming lets the job be claimed again at that instant without resetting the count, which is
    // why the waits climb through 5, 15 and 30 seconds and then stay at 60.
    for (int failure = 0; failure < 6; ++failure) {
        const UUID attempt = fixture.claimOne();
        ASSERT_TRUE(fixture.queue->recordFailure(job.id, attempt,
                                                 TransferFailure::retry(RetryReason::connectionLost), testNow,
                                                 "Connection lost"));
        const TransferState state = fixture.stateOf(job.id);
        waits.push_back(state.retry()->at.secondsSince(testNow));
        EXPECT_EQ(state.retry()->reason, RetryReason::connectionLost);
        fixture.queue->resume(job.id);
    }
    EXPECT_EQ(waits, (std::vector<double>{5, 15, 30, 60, 60, 60}));
    // The detail survives the resume at the end of the loop.
    EXPECT_EQ(fixture.queue->job(job.id)->statusDetail, "Connection lost");

    // A job stored at the largest count stays there.
    QueueFixture saturated;
    TransferJob worn = makeJob(saturated.instance.id);
    // Adding one to this value would wrap round to zero and bring back a short wait. The count has
    // to stop here, and the wait has to stay at the 60 seconds of the longest step.
    worn.consecutiveFailureCount = UINT64_MAX;
    saturated.add(worn);
    const UUID attempt = saturated.claimOne();
    saturated.queue->recordFailure(worn.id, attempt, TransferFailure::retry(RetryReason::stalled), testNow,
                                   {});
    EXPECT_EQ(saturated.queue->job(worn.id)->consecutiveFailureCount, UINT64_MAX);
    EXPECT_EQ(saturated.stateOf(worn.id).retry()->at, testNow.addingSeconds(60));
    // An issue leaves the count and clears a detail given as absent.
    saturated.queue->resume(worn.id);
    const UUID next = saturated.claimOne();
    saturated.queue->recordFailure(worn.id, next,
                                   TransferFailure::needsAttention(TransferIssue::permissionDenied), testNow,
                                   std::nullopt);
    EXPECT_EQ(saturated.queue->job(worn.id)->consecutiveFailureCount, UINT64_MAX);
    EXPECT_EQ(saturated.queue->job(worn.id)->statusDetail, std::nullopt);
}

TEST(TransferQueueAttempts, CompletionNeedsEveryByteAndAFileURL) {
    QueueFixture fixture;
    const TransferJob job = fixture.add();
    const UUID attempt = fixture.claimOne();
    fixture.queue->recordProgress(job.id, attempt, 1000, *job.remoteVersion);
    // The bytes are complete at this point, so the refusal is due to the URL alone, which does not
    // name a local file.
    EXPECT_EQ(queueError([&] { fixture.queue->complete(job.id, attempt, *URL::parse("https://h/x"), {}); }),
              ErrorCase::incompleteTransfer);
    // The final name may differ from the one the job asked for, as when that name was already
    // taken; the job stores the URL it is given here.
    EXPECT_TRUE(
        fixture.queue->complete(job.id, attempt, URL::fileURL("/home/ann/Downloads/report (2).pdf"), {}));
    EXPECT_EQ(fixture.stateOf(job.id),
              TransferState::completed(URL::fileURL("/home/ann/Downloads/report (2).pdf")));
    // A completed job has no attempt any more, so a second report returns false and the stored
    // destination stays as it was.
    EXPECT_FALSE(fixture.queue->complete(job.id, attempt, URL::fileURL("/x"), {}));
    EXPECT_FALSE(fixture.queue->recordProgress(UUID::random(), attempt, 1, *job.remoteVersion));
}

// --- Retries after a network change ---

TEST(TransferQueueRetries, ExpeditingShortensWaitsByFailureCount) {
    QueueFixture fixture;
    const ConnectionInstance other = makeInstance(4);
    fixture.queue->addInstance(other);
    // Jobs are stored waiting; loading them keeps their states.
    TransferQueueSnapshot snapshot = fixture.queue->snapshot();
    // Appends to the snapshot and returns the new job's id. The growing job count makes each path
    // different, so the jobs are separate downloads.
    const auto waitingJob = [&](const UUID& instance, std::uint64_t failures, double wait,
                                RetryReason reason) {
        TransferJob job = makeJob(instance, "/srv/" + std::to_string(snapshot.jobs.size()));
        job.consecutiveFailureCount = failures;
        job.state = TransferState::waitingToRetry(testNow.addingSeconds(wait), reason);
        snapshot.jobs.push_back(job);
        return job.id;
    };
    const UUID first = waitingJob(fixture.instance.id, 1, 5, RetryReason::connectionLost);
    const UUID second = waitingJob(other.id, 2, 15, RetryReason::stalled);
    const UUID third = waitingJob(other.id, 3, 30, RetryReason::serverUnavailable);
    const UUID fifth = waitingJob(other.id, 5, 60, RetryReason::connectionTimedOut);
    const UUID soon = waitingJob(other.id, 5, 3, RetryReason::connectionLost); // already due sooner
    const UUID credentials = waitingJob(other.id, 1, 5, RetryReason::credentialsUnavailable);
    // A second queue is started from the edited snapshot, because waits with chosen counts and
    // dates cannot be set through the queue's calls.
    auto store = std::make_shared<InMemoryTransferQueueStore>(snapshot);
    TransferQueue queue(store);

    // The new waits grow by five seconds with each failure after the first: one failure gives no
    // wait, two give 5 seconds, three give 10 and five give 20. A wait is never lengthened, so the
    // job due in 3 seconds keeps its date, and the one waiting for credentials is left out by its
    // reason.
    const auto requeued = queue.expediteRetries(testNow, RetryPolicy::networkReasons());
    // The result names instances with a job that can be claimed at once. The other instance is
    // missing because its jobs had their dates moved but are still waiting.
    EXPECT_EQ(requeued, std::unordered_set<UUID>{fixture.instance.id});
    const auto state = [&](const UUID& id) {
        return queue.job(id)->state;
    };
    EXPECT_EQ(state(first), TransferState::queued());
    EXPECT_EQ(state(second), TransferState::waitingToRetry(testNow.addingSeconds(5), RetryReason::stalled));
    EXPECT_EQ(state(third),
              TransferState::waitingToRetry(testNow.addingSeconds(10), RetryReason::serverUnavailable));
    EXPECT_EQ(state(fifth),
              TransferState::waitingToRetry(testNow.addingSeconds(20), RetryReason::connectionTimedOut));
    EXPECT_EQ(state(soon),
              TransferState::waitingToRetry(testNow.addingSeconds(3), RetryReason::connectionLost));
    EXPECT_EQ(state(credentials).retry()->at, testNow.addingSeconds(5));
    // The new store had no saves when loading finished, so one save covers the whole set of
    // changed jobs.
    EXPECT_EQ(store->saveCount(), 1);

    // Repeating it changes nothing and writes nothing.
    EXPECT_TRUE(queue.expediteRetries(testNow, RetryPolicy::networkReasons()).empty());
    EXPECT_EQ(store->saveCount(), 1);
}

// --- Instances and profiles ---

TEST(TransferQueueInstances, AddRemoveAndLimits) {
    QueueFixture fixture;
    EXPECT_EQ(queueError([&] { fixture.queue->addInstance(fixture.instance); }), ErrorCase::duplicateID);
    // The instance does not exist either, yet the limit is what gets reported, so it is checked
    // before the lookup. A valid limit, as in the next call, gets as far as the missing instance.
    for (std::int64_t limit : {0, 17, -1}) {
        EXPECT_EQ(queueError([&] { fixture.queue->setConcurrencyLimit(limit, UUID::random()); }),
                  ErrorCase::invalidConcurrencyLimit);
    }
    EXPECT_EQ(queueError([&] { fixture.queue->setConcurrencyLimit(3, UUID::random()); }),
              ErrorCase::instanceNotFound);
    EXPECT_EQ(queueError([&] { fixture.queue->removeInstance(UUID::random()); }),
              ErrorCase::instanceNotFound);

    const int saves = fixture.store->saveCount();
    fixture.queue->setConcurrencyLimit(4, fixture.instance.id); // the same limit is written again
    EXPECT_EQ(fixture.store->saveCount(), saves + 1);
    // 16 is the largest limit accepted; 17 was refused above.
    fixture.queue->setConcurrencyLimit(16, fixture.instance.id);
    EXPECT_EQ(fixture.queue->snapshot().instances[0].maximumConcurrentTransfers, 16);

    // Any job keeps its instance, a completed one too.
    const TransferJob job = fixture.add();
    const UUID attempt = fixture.claimOne();
    fixture.queue->recordProgress(job.id, attempt, 1000, *job.remoteVersion);
    fixture.queue->complete(job.id, attempt, URL::fileURL("/home/ann/Downloads/report.pdf"), {});
    EXPECT_EQ(queueError([&] { fixture.queue->removeInstance(fixture.instance.id); }),
              ErrorCase::instanceInUse);
    // The job is completed and has no attempt to cancel, so it leaves the list at once and the
    // instance becomes removable.
    fixture.queue->remove(job.id);
    fixture.queue->removeInstance(fixture.instance.id);
    EXPECT_TRUE(fixture.queue->snapshot().instances.empty());

    // An instance with an invalid profile is refused by validation.
    ConnectionInstance invalid = makeInstance(2);
    invalid.profile.username.clear();
    EXPECT_THROW(fixture.queue->addInstance(invalid), ConnectionValidationError);
}

TEST(TransferQueueInstances, ProfileEditsReachOnlyInstancesOfTheSameServer) {
    QueueFixture fixture;
    // Shares the fixture's profile, id included, but has its own instance id and a limit of 7,
    // which a profile edit must not overwrite.
    const ConnectionInstance sibling(UUID::random(), fixture.instance.profile, 7);
    fixture.queue->addInstance(sibling);
    const ConnectionInstance unrelated = makeInstance(2);
    fixture.queue->addInstance(unrelated);

    ConnectionProfile renamed = fixture.instance.profile;
    renamed.name = "Renamed";
    fixture.queue->updateProfile(renamed);
    TransferQueueSnapshot snapshot = fixture.queue->snapshot();
    EXPECT_EQ(snapshot.instances[0].profile, renamed);
    EXPECT_EQ(snapshot.instances[1].profile, renamed);
    EXPECT_EQ(snapshot.instances[1].maximumConcurrentTransfers, 7);
    EXPECT_EQ(snapshot.instances[2], unrelated);

    const int saves = fixture.store->saveCount();
    // None of the three edits from here on reaches an instance: the first is already in place, the
    // second keeps the profile id but points to another host, and the third is a profile the queue
    // does not hold. The unchanged save count shows that an edit without effect is not written.
    fixture.queue->updateProfile(renamed);
    ConnectionProfile moved = renamed;
    moved.host = "new.example.com";
    fixture.queue->updateProfile(moved);
    fixture.queue->updateProfile(makeProfile());
    EXPECT_EQ(fixture.store->saveCount(), saves);
    EXPECT_EQ(fixture.queue->snapshot(), snapshot);
}

TEST(TransferQueueInstances, CertificateApprovalsUseEachInstancesOwnProfile) {
    QueueFixture fixture;
    ConnectionProfile ftps = makeProfile("ftp.example.com");
    ftps.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    ftps.port = 21;
    // Same profile id and server under an older name. The approval has to reach this copy without
    // bringing the newer name along.
    ConnectionProfile olderCopy = ftps;
    olderCopy.name = "Old name";
    // Same profile id but another host, so an approval given for the first server must not carry
    // over to this one.
    ConnectionProfile movedCopy = ftps;
    movedCopy.host = "moved.example.com";
    const ConnectionInstance first(UUID::random(), ftps, 2);
    const ConnectionInstance second(UUID::random(), olderCopy, 3);
    const ConnectionInstance moved(UUID::random(), movedCopy, 4);
    for (const auto& instance : {first, second, moved}) {
        fixture.queue->addInstance(instance);
    }
    const TLSCertificate certificate(selfSignedCertificateDER(), TLSCertificate::Issue::untrusted);
    const Date approvedAt{812345678.9};

    // A new id alone is enough for the profile not to be found, although server, port and protocol
    // agree with stored instances.
    ConnectionProfile unknown = ftps;
    unknown.id = UUID::random();
    EXPECT_EQ(queueError([&] { fixture.queue->approveCertificate(certificate, unknown, approvedAt); }),
              ErrorCase::instanceNotFound);

    fixture.queue->approveCertificate(certificate, ftps, approvedAt);
    const TransferQueueSnapshot snapshot = fixture.queue->snapshot();
    // The expected values come from applying the approval to each instance's own profile.
    // Comparing whole instances then also catches a name or limit taken from the other copy.
    ConnectionInstance expectedFirst = first;
    expectedFirst.profile.approveCertificate(certificate.der(), approvedAt);
    ConnectionInstance expectedSecond = second;
    expectedSecond.profile.approveCertificate(certificate.der(), approvedAt);
    // The indexes start at 1 because the fixture's own instance comes first in the list.
    EXPECT_EQ(snapshot.instances[1], expectedFirst);
    EXPECT_EQ(snapshot.instances[2], expectedSecond); // keeps its own name and limit
    EXPECT_EQ(snapshot.instances[3], moved);
    EXPECT_EQ(snapshot.instances[2].profile.tlsCertificateApprovals.size(), 1u);
}

// --- Reordering ---

TEST(TransferQueueOrder, MovesWithinOneInstance) {
    QueueFixture fixture;
    const ConnectionInstance other = makeInstance(2);
    fixture.queue->addInstance(other);
    const TransferJob a = fixture.add("/a");
    const TransferJob x = fixture.add(makeJob(other.id, "/x"));
    const TransferJob b = fixture.add("/b");
    const TransferJob y = fixture.add(makeJob(other.id, "/y"));
    // Returns the order of the whole list, across both instances, so a move that disturbs the
    // other instance's jobs would show as well.
    const auto order = [&] {
        return idsOf(fixture.queue->snapshot().jobs);
    };

    // The list is a, x, b, y at this point, and the job is placed directly before the target: b,
    // a, x, y.
    fixture.queue->move(b.id, a.id);
    EXPECT_EQ(order(), (std::vector<UUID>{b.id, a.id, x.id, y.id}));
    fixture.queue->move(b.id, std::nullopt); // behind the last job of its instance
    EXPECT_EQ(order(), (std::vector<UUID>{a.id, b.id, x.id, y.id}));
    // The last job of this instance is y, so x goes behind it. Here that is also the end of the
    // list.
    fixture.queue->move(x.id, std::nullopt);
    EXPECT_EQ(order(), (std::vector<UUID>{a.id, b.id, y.id, x.id}));

    const int saves = fixture.store->saveCount();
    // Moving a job before itself changes nothing, so it is neither refused nor written.
    fixture.queue->move(a.id, a.id);
    EXPECT_EQ(fixture.store->saveCount(), saves);
    EXPECT_EQ(queueError([&] { fixture.queue->move(a.id, x.id); }), ErrorCase::differentInstances);
    EXPECT_EQ(queueError([&] { fixture.queue->move(a.id, UUID::random()); }), ErrorCase::jobNotFound);
    EXPECT_EQ(queueError([&] { fixture.queue->move(UUID::random(), a.id); }), ErrorCase::jobNotFound);
    EXPECT_EQ(fixture.store->saveCount(), saves);

    // The only job of its instance goes to the end of the whole list.
    QueueFixture lone;
    const ConnectionInstance second = makeInstance(2);
    lone.queue->addInstance(second);
    const TransferJob only = lone.add("/only");
    const TransferJob tail = lone.add(makeJob(second.id, "/tail"));
    // Without another job of its instance there is none to go behind, so the end of the list is
    // used instead.
    lone.queue->move(only.id, std::nullopt);
    EXPECT_EQ(idsOf(lone.queue->snapshot().jobs), (std::vector<UUID>{tail.id, only.id}));
}

// --- User operations on a missing job ---

TEST(TransferQueueUserOperations, MissingJobsAreReportedOrIgnoredByWhoAsks) {
    QueueFixture fixture;
    const UUID missing = UUID::random();
    // Calls made on a user's behalf fail when the job is gone, so that the user can be told.
    const std::vector<std::function<void()>> userOperations = {
        [&] { fixture.queue->pause(missing); },
        [&] { fixture.queue->resume(missing); },
        [&] { fixture.queue->remove(missing); },
        [&] { fixture.queue->move(missing, std::nullopt); },
        [&] { fixture.queue->relocate(missing, makeDestination()); },
        [&] { fixture.queue->restart(missing); },
    };
    for (const auto& operation : userOperations) {
        EXPECT_EQ(queueError(operation), ErrorCase::jobNotFound);
    }
    const int saves = fixture.store->saveCount();
    // The calls from here on report on work that may have outlived its job. A missing job is an
    // ordinary outcome for them, so they return false or do nothing, and the queue is not written.
    EXPECT_FALSE(fixture.queue->finishCancellation({missing, UUID::random()}));
    EXPECT_FALSE(fixture.queue->recordFailure(missing, UUID::random(),
                                              TransferFailure::retry(RetryReason::stalled), testNow, {}));
    fixture.queue->releaseRetry(missing, testNow);
    fixture.queue->markRemovalInterrupted({missing, UUID::random()}, "x");
    fixture.queue->updateRemovalDetail(missing, "x");
    EXPECT_EQ(fixture.store->saveCount(), saves);
}

TEST(TransferQueueUserOperations, RestartStartsOverWithTheNextEpoch) {
    QueueFixture fixture;
    TransferJob job = fixture.add();
    const UUID attempt = fixture.claimOne();
    fixture.queue->recordProgress(job.id, attempt, 500, *job.remoteVersion);
    fixture.queue->recordFailure(job.id, attempt,
                                 TransferFailure::needsAttention(TransferIssue::sourceChanged), testNow,
                                 "The file changed.");
    // Clearing the recorded version is what lets the next attempt accept the changed file; with
    // the old one kept, its first report would be refused as a changed source again.
    fixture.queue->restart(job.id);
    TransferJob restarted = *fixture.queue->job(job.id);
    EXPECT_EQ(restarted.state, TransferState::queued());
    EXPECT_EQ(restarted.durableByteCount, 0u);
    EXPECT_EQ(restarted.remoteVersion, std::nullopt);
    EXPECT_EQ(restarted.consecutiveFailureCount, 0u);
    EXPECT_EQ(restarted.statusDetail, std::nullopt);
    EXPECT_EQ(restarted.restartEpoch, 1u);
    // The epoch goes up with each restart, even though the job is still queued and has nothing to
    // clear.
    fixture.queue->restart(job.id);
    EXPECT_EQ(fixture.queue->job(job.id)->restartEpoch, 2u);
}

TEST(TransferQueueUserOperations, RemovalDetailIsWrittenOnlyWhenItChanges) {
    QueueFixture fixture;
    const TransferJob job = fixture.add();
    const UUID attempt = fixture.claimOne();
    // Removing a running job leaves it in the list with its attempt, so that the interruption
    // below can name that attempt.
    fixture.queue->remove(job.id);
    fixture.queue->markRemovalInterrupted({job.id, attempt}, "Folder busy");
    EXPECT_EQ(fixture.queue->job(job.id)->statusDetail, "Folder busy");
    const int saves = fixture.store->saveCount();
    fixture.queue->updateRemovalDetail(job.id, "Folder busy");
    EXPECT_EQ(fixture.store->saveCount(), saves);
    fixture.queue->updateRemovalDetail(job.id, std::nullopt);
    EXPECT_EQ(fixture.queue->job(job.id)->statusDetail, std::nullopt);
    EXPECT_EQ(fixture.store->saveCount(), saves + 1);
}

// --- Failed saves ---

TEST(TransferQueueCommit, FailedSaveLeavesTheQueueAsItWas) {
    QueueFixture fixture;
    // A single slot keeps the second job queued, so the operations below have both a running and a
    // waiting job to act on.
    fixture.queue->setConcurrencyLimit(1, fixture.instance.id);
    const TransferJob running = fixture.add("/running");
    const TransferJob waiting = fixture.add("/waiting");
    const UUID attempt = fixture.claimOne();
    // Taken after the claim, so the comparison includes the running attempt and its id.
    const TransferQueueSnapshot before = fixture.queue->snapshot();
    fixture.store->setFailSaves(true);

    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"addInstance",
         [&] {
             fixture.queue->addInstance(makeInstance(1));
         }},
        {"setConcurrencyLimit",
         [&] {
             fixture.queue->setConcurrencyLimit(2, fixture.instance.id);
         }},
        {"enqueue",
         [&] {
             fixture.queue->enqueue({makeJob(fixture.instance.id, "/new")});
         }},
        {"recordProgress",
         [&] {
             fixture.queue->recordProgress(running.id, attempt, 10, *running.remoteVersion);
         }},
        {"recordFailure",
         [&] {
             fixture.queue->recordFailure(running.id, attempt, TransferFailure::retry(RetryReason::stalled),
                                          testNow, {});
         }},
        {"pause",
         [&] {
             fixture.queue->pause(running.id);
         }},
        {"remove",
         [&] {
             fixture.queue->remove(waiting.id);
         }},
        {"move",
         [&] {
             fixture.queue->move(waiting.id, running.id);
         }},
        {"restart",
         [&] {
             fixture.queue->restart(waiting.id);
         }},
    };
    for (const auto& [name, operation] : operations) {
        // The store's own error has to reach the caller, and the queue must not keep a change that
        // was never stored. The unchanged snapshot also lets each operation start from the same
        // state as the one before it.
        EXPECT_THROW(operation(), std::system_error) << name;
        EXPECT_EQ(fixture.queue->snapshot(), before) << name;
    }
    fixture.store->setFailSaves(false);
    EXPECT_EQ(fixture.store->stored(), before);
    // The pause that failed earlier has to work now and return the running attempt for cancelling.
    // That shows the job was still transferring and had not been left half paused.
    EXPECT_EQ(fixture.queue->pause(running.id), (CancellationRequest{running.id, attempt}));
}

// A store that makes commits durable only when the test says: each append is taken at once, each wait holds
// until release() or fail().
class GatedQueueStore final : public TransferQueueStore {
public:
    // Starts the queue empty, as when no queue has been stored.
    std::optional<TransferQueueSnapshot> load() override { return std::nullopt; }
    void save(const TransferQueueSnapshot&) override {}
    // Numbers the commits 1, 2, 3 and so on, and returns that number as the ticket to wait for.
    // The whole queue is recorded even while the commit is not durable, so a test can see what has
    // been handed over.
    Ticket append(const TransferQueueChange&, const WholeQueue& wholeQueue) override {
        std::lock_guard lock(mutex_);
        // After a failure, a further commit could rest on changes that were lost, so appends are
        // refused until the queue has reported its rollback.
        if (rollbackNeeded_) {
            throw std::system_error(EIO, std::generic_category(), "sync");
        }
        latest_ = wholeQueue();
        ++appended_;
        // Before the gate closes, a commit is durable as soon as it is appended, so set-up calls
        // return without waiting.
        if (!gated_) {
            durable_ = appended_;
        }
        changed_.notify_all();
        return appended_;
    }
    void waitUntilDurable(Ticket ticket) override {
        std::unique_lock lock(mutex_);
        // Counted and announced before the wait begins, so that awaitWaiters can tell when a
        // caller has got this far.
        ++waiting_;
        changed_.notify_all();
        // Waiting gives up the mutex, which lets another thread append its own commit meanwhile.
        changed_.wait(lock, [&] { return ticket <= durable_ || ticket <= failedThrough_; });
        --waiting_;
        // Durable wins over failed. If tickets 1 and 2 are durable and failure strikes when 4 have
        // been appended, a wait for 2 still returns while 3 and 4 throw.
        if (ticket > durable_) {
            throw std::system_error(EIO, std::generic_category(), "sync");
        }
    }
    bool needsRollback() const override {
        std::lock_guard lock(mutex_);
        return rollbackNeeded_;
    }
    // Ends the refusal of new commits. The numbering goes on, so the next ticket lies above the
    // failed ones and waits for a result of its own.
    void rolledBack() override {
        std::lock_guard lock(mutex_);
        rollbackNeeded_ = false;
    }
    Ticket lastDurable() const override {
        std::lock_guard lock(mutex_);
        return durable_;
    }

    // From now on commits wait for release() or fail().
    void gate() {
        std::lock_guard lock(mutex_);
        gated_ = true;
    }
    // Waits until `count` callers wait for their commits.
    void awaitWaiters(int count) {
        std::unique_lock lock(mutex_);
        // Checks the number of callers waiting right now, not a total, under the same mutex that
        // guards the count, so a caller arriving just before the check is not missed.
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Covers the commits appended so far. The gate stays closed, so later ones wait for
        // another release.
        durable_ = appended_;
        changed_.notify_all();
    }
    void fail() {
        std::lock_guard lock(mutex_);
        // Marks the commits up to now as failed but leaves the durable mark where it was, so
        // earlier commits remain valid.
        failedThrough_ = appended_;
        rollbackNeeded_ = true;
        changed_.notify_all();
    }
    TransferQueueSnapshot latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    // Mutable so that the const readers can lock it as well.
    mutable std::mutex mutex_;
    // Shared by both sides: queue threads waiting for durability and the test waiting for those
    // threads. Hence each change wakes the whole set of waiters.
    std::condition_variable changed_;
    Ticket appended_ = 0;
    Ticket durable_ = 0;
    Ticket failedThrough_ = 0;
    bool rollbackNeeded_ = false;
    int waiting_ = 0;
    bool gated_ = false;
    TransferQueueSnapshot latest_;
};

// A queue with two queued jobs that are already durable, and a store whose later commits wait.
struct GatedQueue {
    // Members are initialised in the order of declaration, so the store has to stand before the
    // queue that is built from it.
    std::shared_ptr<GatedQueueStore> store = std::make_shared<GatedQueueStore>();
    TransferQueue queue{store};
    TransferJob first;
    TransferJob second;

    GatedQueue() {
        const ConnectionInstance instance = makeInstance(4);
        first = makeJob(instance.id, "/srv/first");
        second = makeJob(instance.id, "/srv/second");
        queue.addInstance(instance);
        queue.appendJobs({first, second});
        // Must come last. With the gate closed earlier, the set-up calls above would wait for a
        // release that nobody could give.
        store->gate();
    }
};

TEST(TransferQueueCommit, ReadersSeeTheLastDurableStateWhileCommitsWaitForTheDisk) {
    GatedQueue q;
    const TransferQueueSnapshot durable = q.queue.snapshot();
    // The call does not return until its commit is durable, so it needs a thread of its own.
    std::thread pausing([&] { q.queue.pause(q.first.id); });
    // Waiting for the first caller fixes the order: the pause has been appended before the removal
    // starts.
    q.store->awaitWaiters(1);
    // Built on the pause that is not durable yet, and waiting with it.
    std::thread removing([&] { q.queue.remove(q.second.id); });
    q.store->awaitWaiters(2);

    EXPECT_EQ(q.queue.snapshot(), durable) << "neither change is on disk";
    EXPECT_EQ(q.queue.job(q.first.id)->state, TransferState::queued());
    // The removed job was queued and had no attempt, so it is missing at once from the state
    // handed to the store, while readers still see two jobs.
    EXPECT_EQ(q.store->latest().jobs.size(), 1u) << "the store was handed both";

    q.store->release();
    pausing.join();
    removing.join();
    EXPECT_EQ(q.queue.job(q.first.id)->state, TransferState::paused());
    EXPECT_FALSE(q.queue.job(q.second.id));
}

TEST(TransferQueueCommit, ACommitThatCannotBeMadeDurableFailsWithEveryCommitBuiltOnIt) {
    GatedQueue q;
    const TransferQueueSnapshot durable = q.queue.snapshot();
    std::atomic<int> failures = 0;
    // Runs an operation on its own thread and counts the expected error there, since an exception
    // that left the thread function would end the process. The operation is captured by copy
    // because the parameter is gone once this lambda returns.
    const auto failing = [&](std::function<void()> operation) {
        return std::thread([&failures, operation] {
            try {
                operation();
            } catch (const std::system_error&) {
                ++failures;
            }
        });
    };
    std::thread pausing = failing([&] { q.queue.pause(q.first.id); });
    q.store->awaitWaiters(1);
    std::thread removing = failing([&] { q.queue.remove(q.second.id); });
    q.store->awaitWaiters(2);

    // Both commits are waiting at this point, so a single failure has to reach both callers, and
    // the queue must return to the state before the first of them.
    q.store->fail();
    pausing.join();
    removing.join();
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(q.queue.snapshot(), durable);

    // The queue goes on from what is durable: the pause is made again, not taken for done.
    std::thread pausingAgain([&] { q.queue.pause(q.first.id); });
    q.store->awaitWaiters(1);
    q.store->release();
    pausingAgain.join();
    EXPECT_EQ(q.queue.job(q.first.id)->state, TransferState::paused());
    // The failed removal was rolled back and not repeated, so the second job is still in the list.
    EXPECT_TRUE(q.queue.job(q.second.id));
}

// --- Launch ---

TransferQueueSnapshot storedQueue(std::int64_t limit = 2) {
    TransferQueueSnapshot snapshot;
    snapshot.instances = {makeInstance(limit)};
    return snapshot;
}

TEST(TransferQueueLaunch, NoFileMeansAnEmptyQueueAndNoWrite) {
    auto store = std::make_shared<InMemoryTransferQueueStore>();
    TransferQueue queue(store);
    EXPECT_EQ(queue.snapshot(), TransferQueueSnapshot::empty());
    EXPECT_EQ(store->saveCount(), 0);
    // The store still holds nothing, so an empty queue is not written until something changes.
    EXPECT_EQ(store->stored(), std::nullopt);

    // A valid stored queue with nothing to repair is not rewritten either.
    auto valid = std::make_shared<InMemoryTransferQueueStore>(storedQueue());
    TransferQueue loaded(valid);
    EXPECT_EQ(loaded.snapshot(), *valid->stored());
    EXPECT_EQ(valid->saveCount(), 0);
}

TEST(TransferQueueLaunch, LimitsAreClampedAndRewritten) {
    // A stored limit is pulled into the range 1 to 16, so 0 and -5 become 1 and 20 becomes 16.
    // Setting such a limit through the queue is refused instead.
    for (const auto& [stored, expected] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {20, 16}, {-5, 1}}) {
        auto store = std::make_shared<InMemoryTransferQueueStore>(storedQueue(stored));
        TransferQueue queue(store);
        EXPECT_EQ(queue.snapshot().instances[0].maximumConcurrentTransfers, expected);
        EXPECT_EQ(store->saveCount(), 1);
        EXPECT_EQ(store->stored(), queue.snapshot());
    }
}

TEST(TransferQueueLaunch, InterruptedAttemptsAreRepaired) {
    TransferQueueSnapshot snapshot = storedQueue();
    const UUID instance = snapshot.instances[0].id;
    // The other fields get values unlike those of a new job, so a repair that reset the byte
    // count, failure count, detail or epoch would be noticed.
    const auto jobIn = [&](TransferState state) {
        TransferJob job = makeJob(instance, "/srv/" + std::to_string(snapshot.jobs.size()));
        job.state = std::move(state);
        job.durableByteCount = 300;
        job.consecutiveFailureCount = 2;
        job.statusDetail = "kept";
        job.restartEpoch = 4;
        snapshot.jobs.push_back(job);
    };
    // The first three states name attempts that ended with the earlier process and cannot report
    // any more. The last two have no attempt and must come through unchanged.
    jobIn(TransferState::transferring(UUID::random()));
    jobIn(TransferState::pausing(UUID::random()));
    jobIn(TransferState::removing(UUID::random()));
    jobIn(TransferState::waitingToRetry(testNow, RetryReason::stalled));
    jobIn(TransferState::needsAttention(TransferIssue::diskFull));
    auto store = std::make_shared<InMemoryTransferQueueStore>(snapshot);
    TransferQueue queue(store);

    // A transfer is queued again and a pause is finished, since stopping was its purpose. An
    // unfinished removal becomes an issue, because it is not known how far it got.
    const std::vector<TransferState> expected = {
        TransferState::queued(), TransferState::paused(),
        TransferState::needsAttention(TransferIssue::interruptedRemoval), snapshot.jobs[3].state,
        snapshot.jobs[4].state};
    const TransferQueueSnapshot repaired = queue.snapshot();
    ASSERT_EQ(repaired.jobs.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        // The expected job is the stored one with nothing but its state replaced, so the
        // comparison covers the remaining fields too.
        TransferJob job = snapshot.jobs[index];
        job.state = expected[index];
        EXPECT_EQ(repaired.jobs[index], job) << index;
    }
    // The three repairs are written together in one save.
    EXPECT_EQ(store->saveCount(), 1);
    EXPECT_EQ(store->stored(), repaired);
}

TEST(TransferQueueLaunch, InvalidStoredQueuesAreNeitherRepairedNorReplaced) {
    TransferQueueSnapshot future = storedQueue();
    future.version = 2;
    TransferQueueSnapshot orphan = storedQueue();
    TransferJob job = makeJob(UUID::random());
    // A running attempt would normally be repaired at launch, so if repair came before validation
    // this queue would be changed.
    job.state = TransferState::transferring(UUID::random());
    orphan.jobs = {job};
    // The limit of 40 could be clamped by itself, but the job without an instance makes the queue
    // invalid, and that has to win with nothing written.
    TransferQueueSnapshot badLimitAndJob = storedQueue(40);
    badLimitAndJob.jobs = {job};

    const std::pair<TransferQueueSnapshot, ErrorCase> cases[] = {
        {future, ErrorCase::unsupportedVersion},
        {orphan, ErrorCase::instanceNotFound},
        {badLimitAndJob, ErrorCase::instanceNotFound},
    };
    for (const auto& [stored, error] : cases) {
        auto store = std::make_shared<InMemoryTransferQueueStore>(stored);
        // Loading happens in the constructor, so that is where the error comes from and no queue
        // exists afterwards.
        EXPECT_EQ(queueError([&] { TransferQueue queue(store); }), error);
        EXPECT_EQ(store->saveCount(), 0);
        EXPECT_EQ(store->stored(), stored);
    }
}

TEST(TransferQueueLaunch, TheQueueFileCarriesEveryCommitAcrossLaunches) {
    TemporaryDirectory folder;
    const auto path = folder / "Quillmere" / "transfers.json";
    UUID jobID;
    {
        // The scope ends the first queue before the file is opened again, as a quit would.
        TransferQueue queue(std::make_shared<JSONTransferQueueStore>(path));
        // Starting without a file creates none; the first write comes with the first change.
        EXPECT_FALSE(std::filesystem::exists(path));
        const ConnectionInstance instance = makeInstance(2);
        queue.addInstance(instance);
        jobID = queue.enqueue({makeJob(instance.id)})[0].job.id;
        // Leaves the job transferring in the file. The attempt is never finished, so the next
        // launch finds an interrupted transfer to repair.
        queue.claimAttempts(testNow);
    }
    const std::string written = readFile(path);
    TransferQueue relaunched(std::make_shared<JSONTransferQueueStore>(path));
    EXPECT_EQ(relaunched.job(jobID)->state, TransferState::queued());
    EXPECT_NE(readFile(path), written); // the repair was saved
    // Nothing to repair on the next launch: the file stays as it is.
    const std::string repaired = readFile(path);
    TransferQueue again(std::make_shared<JSONTransferQueueStore>(path));
    EXPECT_EQ(readFile(path), repaired);
    // Both queues were loaded from the same file, one repairing it and the other finding it
    // repaired, and have to agree.
    EXPECT_EQ(again.snapshot(), relaunched.snapshot());
}

} // namespace
} // namespace quillmere
