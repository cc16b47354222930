/*
 * Lets a test drive a handoff client step by step without network or real waiting. A test queues
 * replies on the scripted sender, starts an operation through the bench, moves virtual time if a
 * reply is held, and then compares the outcome as text. The client, the sender and the test share
 * the same runtime, credential store, ledger and clock number, so a test can change any of them
 * between steps. Virtual time and the clock number are separate: letting a held reply arrive does
 * not change what the client's clock returns. Helpers at the end take signed payloads apart and
 * check their signatures against the bench's key.
 */
#pragma once

// The handoff client's test bench: a scripted sender (queued replies, each
// optionally held for virtual time, recorded requests), a credential store
// with switchable failures, the wall clock as a settable number, and the
// client over a Keychain identity in memory, all on one virtual runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/webapi/CaptureHandoffClient.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "foundation/async/CaptureTimerService.h"
#include "tests/CaptureClientCore/webapi/WebAPITestSupport.h"

namespace CaptureHandoffClientTestSupport {

using namespace CaptureClientCore;
using namespace CaptureWebAPITestSupport;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTask;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;
namespace json = CaptureFoundation::json;

// Starting value of the bench's clock. The bench's expiry times are offsets from it, so they stay
// valid until a test moves the clock past them.
inline constexpr int64_t kNow = 1'700'000'000'000;

// One queued answer. The hold applies to errors as well: with both set, the sender waits first and
// throws afterwards.
struct ScriptedReply {
    int64_t statusCode = 200;
    std::string body;
    int64_t holdMilliseconds = 0;  // virtual time before the reply arrives
    std::exception_ptr error;      // thrown instead of replying
};

// Fills the struct by position, so the order here must follow the field order of ScriptedReply.
inline ScriptedReply reply(int64_t status, std::string body = "{}", int64_t hold = 0) {
    return {status, std::move(body), hold, nullptr};
}
inline ScriptedReply wakingReply() { return reply(503, R"({"error":"capture_gateway_waking","retryable":true})"); }

// Answers requests in the order the replies were queued, whatever their path. A test that expects
// several requests therefore has to queue replies in the order the client sends them.
class ScriptedSender final : public CaptureHandoffRequestSending {
public:
    explicit ScriptedSender(CaptureFoundation::CaptureRuntime& runtime) : runtime_(runtime) {}

    std::deque<ScriptedReply> replies;
    std::vector<CaptureHandoffHTTPRequest> requests;

    awaitable<CaptureHandoffHTTPResponse> send(CaptureHandoffHTTPRequest request) override {
        // Checked before anything is recorded, so a request that was already cancelled leaves no
        // entry and uses up no reply.
        CaptureFoundation::checkCancellation();
        // Recorded before the reply is looked up, so even an unscripted request shows up in
        // requests and paths().
        requests.push_back(request);
        if (replies.empty()) throw std::logic_error("unscripted request to " + request.url.path);
        // The reply is copied and removed before the wait below. A second send during that wait
        // then takes the next reply, and the test may queue more without disturbing this one.
        ScriptedReply next = replies.front();
        replies.pop_front();
        // A false result from the sleep is treated as cancellation. A hold of 0 skips the sleep,
        // so the reply comes without a suspension here.
        if (next.holdMilliseconds > 0 && !co_await runtime_.timers().sleepFor(next.holdMilliseconds)) {
            throw CaptureFoundation::CancellationError();
        }
        if (next.error) std::rethrow_exception(next.error);
        co_return CaptureHandoffHTTPResponse{next.body, next.statusCode};
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const auto& request : requests) result.push_back(request.url.path);
        return result;
    }
    // Parses the recorded body on each call. An index past the last request throws from at()
    // instead of reading out of bounds.
    CaptureFoundation::JsonValue body(size_t index) const { return json::parse(requests.at(index).body); }

private:
    CaptureFoundation::CaptureRuntime& runtime_;
};

// Keeps the credential in a plain optional that tests may read or set directly. The failure
// switches stay on until the test turns them off, so repeated calls keep failing.
class TestCredentialStore final : public CaptureCredentialStore {
public:
    std::optional<CaptureScopedCredential> stored;
    bool failLoad = false;
    bool failSave = false;
    int64_t saves = 0;

    std::optional<CaptureScopedCredential> load() override {
        if (failLoad) throw CaptureClientError::identityUnavailable();
        return stored;
    }
    void save(const CaptureScopedCredential& credential) override {
        // Thrown before the count and the stored value change, so saves counts successful saves
        // only and the earlier credential survives a failure.
        if (failSave) throw CaptureClientError::identityUnavailable();
        ++saves;
        stored = credential;
    }
    // Neither switch affects clearing, and it is not counted in saves.
    void clear() override { stored.reset(); }
};

// An outcome as one comparable text: "ok", "cancelled", the handoff
// error's case (with its payload), "identityUnavailable", or "other".
inline std::string describe(std::exception_ptr error) {
    // A null pointer is how a finished task reports that nothing was thrown.
    if (!error) return "ok";
    try {
        std::rethrow_exception(error);
    } catch (const CaptureFoundation::CancellationError&) {
        return "cancelled";
    } catch (const CaptureHandoffError& failure) {
        // The payload is appended after colons. A requestRefused with status 404 and session
        // "session-1" ends in ":404:session-1"; other cases leave out the status, and an empty
        // session id adds nothing.
        std::string text(toString(failure.errorCase()));
        if (failure.errorCase() == CaptureHandoffError::Case::requestRefused) text += ":" + std::to_string(failure.statusCode());
        if (!failure.sessionId().empty()) text += ":" + failure.sessionId();
        return text;
    } catch (const CaptureClientError& failure) {
        return failure.is(CaptureClientError::Case::identityUnavailable) ? "identityUnavailable" : "clientError";
    } catch (const std::exception& other) {
        return std::string("other:") + other.what();
    }
}

// Members are initialised in the order they are declared, and many use earlier ones: the signer
// needs the identity, the sender the runtime, and the client nearly all of them. Moving a member
// up can make it read one that is not yet constructed.
struct Bench {
    CaptureTestRuntime runtime;
    TestKeychain keychain;
    std::shared_ptr<KeychainInstallationIdentityStore> identity =
        std::make_shared<KeychainInstallationIdentityStore>("svc", "install", keychain.backend);
    CaptureHandoffSigner signer{identity};
    CaptureInstallationRegistration registration = signer.registration();
    std::string installId = registration.installationId;
    std::shared_ptr<TestCredentialStore> store = std::make_shared<TestCredentialStore>();
    std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>(runtime);
    // Shares the Keychain backend with the identity but uses the account "registration", which
    // keeps the two items apart.
    std::shared_ptr<KeychainCaptureRegistrationChallengeLedger> ledger =
        std::make_shared<KeychainCaptureRegistrationChallengeLedger>("svc", "registration", keychain.backend);
    // Shared and atomic, so clocks handed to clients keep the number alive and see each change at
    // their next reading.
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kNow);
    Url base = *Url::parse("https://api.example.com/api");
    // Has to stay last: makeClient() reads the members above it.
    std::shared_ptr<CaptureHandoffClient> client = makeClient();

    // A further call gives a separate client over the same store, sender, ledger and clock. This
    // lets a test see what a new client picks up from state an earlier one left.
    std::shared_ptr<CaptureHandoffClient> makeClient() {
        // The local copy lets the lambda capture the shared pointer instead of the bench itself.
        auto clock = now;
        return CaptureHandoffClient::create(runtime, base, signer, store, sender, ledger,
                                            [clock]() { return clock->load(); });
    }

    // Runs the operation until it ends or waits for virtual time.
    template <class F>
    auto start(F body) {
        // The task may still be unfinished on return, for example while a reply is held. The
        // caller keeps it and passes it to finish() after moving time on.
        auto task = runtime.spawn(std::move(body));
        runtime.runUntilIdle();
        return task;
    }
    template <class T>
    std::string finish(const CaptureTask<T>& task) {
        // Runs only what is ready and does not advance virtual time by itself. An operation still
        // waiting on a hold fails the expectation below.
        runtime.runUntilIdle();
        EXPECT_TRUE(task.isFinished());
        return describe(task.error());
    }
    template <class F>
    std::string run(F body) {
        // Suits operations that need no virtual time. With a held reply, use start(), advance the
        // runtime, then finish().
        return finish(start(std::move(body)));
    }

    CaptureHandoffURL link() const { return CaptureHandoffURL("handoff-1", 1); }

    // The sample's own install id and expiry do not fit the bench: its expiry equals kNow. Both
    // are replaced, leaving 60,000 on the clock.
    CaptureHandoffChallenge challenge() const {
        CaptureHandoffChallenge value = sampleChallenge();
        value.installId = installId;
        value.expiresAt = kNow + 60'000;
        return value;
    }

    // The install id is the bench's own, and the expiry lies 3,600,000 past kNow. Passing a
    // shorter operations list gives a credential that lacks certain rights.
    CaptureScopedCredential credential(std::string token = "token-1",
                                       std::vector<std::string> operations = {"handshake", "stream", "rotate", "stop"}) const {
        CaptureScopedCredential value;
        value.accessToken = std::move(token);
        value.hostId = "host-1";
        value.meetingId = "meeting-1";
        value.sessionId = "session-1";
        value.installId = installId;
        value.protocolVersion = 1;
        value.allowedOperations = std::move(operations);
        value.expiresAt = kNow + 3'600'000;
        return value;
    }

    // Names the same host, meeting and session as credential(), so the two belong together. The
    // values are positional and must follow the record's field order.
    CaptureCredentialRecoveryChallenge recoveryChallenge(bool stopRequested = false) const {
        return {"recovery-1", "nonce-r", "host-1", "meeting-1", "session-1", installId, 1, stopRequested,
                kNow + 60'000};
    }

    static std::string text(const CaptureFoundation::JsonValue& value) { return json::encode(value); }
};

// Collects diagnostics events of one stage.
class StageRecorder final : public CaptureDiagnosticsReporting {
public:
    explicit StageRecorder(std::string stage) : stage_(std::move(stage)) {}
    // Failures are dropped; the recorder keeps events alone.
    void reportFailure(const std::string&, const std::string&, std::exception_ptr) override {}
    void reportEvent(const std::string& stage, const std::string& detail, bool) override {
        // The lock lets events arrive on a different thread from the one that reads them.
        std::lock_guard guard(mutex_);
        if (stage == stage_) details_.push_back(detail);
    }
    std::vector<std::string> details() {
        // Flushed before the lock is taken, because reportEvent needs the same mutex. Waiting for
        // deliveries while holding it could block them for good.
        CaptureDiagnostics::flush();
        std::lock_guard guard(mutex_);
        return details_;
    }

private:
    std::string stage_;
    std::mutex mutex_;
    std::vector<std::string> details_;
};

}  // namespace CaptureHandoffClientTestSupport

namespace CaptureHandoffClientTestSupport {

// The lines of a signed payload.
inline std::vector<std::string> linesOf(const std::vector<uint8_t>& payload) {
    // Splits at each newline and keeps empty lines, so that field positions in the payload stay
    // countable.
    std::vector<std::string> lines;
    std::string current;
    for (const uint8_t byte : payload) {
        if (byte == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(byte));
        }
    }
    // The text after the last newline is always added: "a\nb" gives two lines, "a\n" gives "a" and
    // an empty one, and an empty payload gives a single empty line.
    lines.push_back(current);
    return lines;
}

// Whether the body's "signature" verifies over the payload with the bench's key.
inline bool signatureVerifies(const Bench& bench, const CaptureFoundation::JsonValue& body,
                              const std::vector<uint8_t>& payload) {
    // A missing signature, text that does not decode and a signature that does not match all come
    // out as false, so a test cannot tell them apart from the result alone.
    const auto text = json::optional<std::string>(body, "signature");
    const auto raw = text ? CaptureFoundation::base64::decode(*text) : std::nullopt;
    return raw && verifyRawP256(bench.registration.publicKey, payload, *raw);
}

// The outcome of any error as "<type>.<case code>" for the small client errors.
inline std::string caseOf(std::exception_ptr error) {
    // Differs from describe() in naming decoding errors and in returning the bare text of a
    // CaptureError without the "other:" prefix. The narrower types are caught before the general
    // ones, since the first matching handler wins.
    if (!error) return "ok";
    try {
        std::rethrow_exception(error);
    } catch (const CaptureFoundation::CancellationError&) {
        return "cancelled";
    } catch (const CaptureFoundation::JsonDecodingError&) {
        return "decodingError";
    } catch (const CaptureClientError& failure) {
        return failure.is(CaptureClientError::Case::identityUnavailable) ? "identityUnavailable" : "clientError";
    } catch (const CaptureFoundation::CaptureError& failure) {
        return std::string(failure.what());
    } catch (const std::exception& other) {
        return std::string("other:") + other.what();
    }
}

}  // namespace CaptureHandoffClientTestSupport
