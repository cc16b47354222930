/*
 * Models a calendar refresh from the signed request to the decoded reply, and offers it behind an
 * abstract loader. The reply records nest: a snapshot holds the calendar data, which holds
 * connections and events, and each converts to and from JSON. Code that depends on the loader
 * alone can be given a simple implementation, because its special refreshes fall back to the
 * ordinary one. The client overrides them all and remembers a refused imminent intent between
 * calls, so one instance should be kept and reused for that memory to help.
 */
#pragma once

// The user's connected calendars, fetched from the service with one signed
// POST to "/capture/calendar/refresh" for one of three reasons (an ordinary
// refresh, an imminent event, an event's start). A service that refuses
// the imminent intent is asked ordinarily instead, and for ten minutes
// imminent refreshes are sent as ordinary ones.
//
// The reply records keep the service's texts (providers, states, outcomes)
// untouched and its order of connections and events.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "CaptureClientCore/webapi/CaptureWebAPIClientErrors.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedClient.h"
#include "foundation/JsonFwd.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

// fromJson fills this struct by position, so reordering the fields means reordering its list too.
struct CaptureCloudCalendarConnection {
    std::string provider;
    std::string state;
    // Milliseconds; absent when the reply gives no time, which is different from a time of 0.
    std::optional<int64_t> lastSyncedAtMs;
    bool stale = false;
    std::optional<std::string> outcome;

    bool operator==(const CaptureCloudCalendarConnection&) const = default;
    static CaptureCloudCalendarConnection fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureCloudCalendarEvent {
    std::string id;
    std::string provider;
    std::string title;
    int64_t startMs = 0;
    int64_t endMs = 0;
    std::optional<std::string> meetingUrl;
    std::string calendarName;
    std::optional<std::string> filingRef;  // the app may set it

    bool operator==(const CaptureCloudCalendarEvent&) const = default;
    static CaptureCloudCalendarEvent fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The field order is relied on by fromJson, which lists connections before events.
struct CaptureCloudCalendarData {
    std::vector<CaptureCloudCalendarConnection> connections;
    std::vector<CaptureCloudCalendarEvent> events;

    bool operator==(const CaptureCloudCalendarData&) const = default;
    static CaptureCloudCalendarData fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The defaults do not form a valid reply: a default snapshot has version 0, and the client accepts
// only version 1.
struct CaptureCloudCalendarSnapshot {
    int64_t protocolVersion = 0;
    std::string installId;
    std::string accountId;
    int64_t fetchedAt = 0;
    // Absent and empty are kept apart: no value means the reply had no such list, an empty vector
    // means it had one without entries.
    std::optional<std::vector<std::string>> refreshedProviders;
    CaptureCloudCalendarData calendar;

    bool operator==(const CaptureCloudCalendarSnapshot&) const = default;
    static CaptureCloudCalendarSnapshot fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// A new enumerator must be added to both toString and tagOf, and also to the list that fromString
// walks. If that list is forgotten the code still compiles, but the text is not recognised.
enum class CaptureCloudCalendarRefreshIntent { foreground, imminent, eventStart };

// "foreground", "imminent", "event_start".
std::string_view toString(CaptureCloudCalendarRefreshIntent intent);
// The pointer only picks the overload and is not read, so a null pointer of the enum's type will
// do.
std::optional<CaptureCloudCalendarRefreshIntent> fromString(std::string_view text, CaptureCloudCalendarRefreshIntent*);

// The client fills this by position, with installId first, while the signed payload puts the
// version before the installation. The two orders are independent.
struct CaptureCloudCalendarRequest {
    std::string installId;
    int64_t protocolVersion = 1;
    int64_t requestedAt = 0;
    std::string requestNonce;
    CaptureCloudCalendarRefreshIntent intent = CaptureCloudCalendarRefreshIntent::foreground;

    bool operator==(const CaptureCloudCalendarRequest&) const = default;

    // 5 lines: the intent's tag, version, installation, time, nonce.
    std::vector<uint8_t> signingPayload() const;
};

// A loader needs to implement only refreshCalendar.
class CaptureCloudCalendarLoading {
public:
    // Virtual so that a loader can be destroyed through a pointer to this interface.
    virtual ~CaptureCloudCalendarLoading() = default;
    virtual boost::asio::awaitable<CaptureCloudCalendarSnapshot> refreshCalendar() = 0;
    // Both default to an ordinary refresh.
    virtual boost::asio::awaitable<CaptureCloudCalendarSnapshot> refreshCalendarWhileImminent() {
        return refreshCalendar();
    }
    virtual boost::asio::awaitable<CaptureCloudCalendarSnapshot> refreshCalendarForEventStart() {
        return refreshCalendar();
    }
};

class CaptureCloudCalendarClient final : public CaptureWebAPISignedClient,
                                         public CaptureCloudCalendarLoading,
                                         public std::enable_shared_from_this<CaptureCloudCalendarClient> {
public:
    // Ten minutes: 10 x 60 x 1,000 milliseconds.
    static constexpr int64_t kImminentUnsupportedWindowMilliseconds = 600'000;
    static constexpr std::string_view kRefreshStage = "calendar_refresh";

    // The way to obtain a client, since the constructor is private and the refresh calls need
    // shared ownership.
    static std::shared_ptr<CaptureCloudCalendarClient> create(CaptureFoundation::CaptureRuntime& runtime,
                                                              const CaptureFoundation::Url& baseURL,
                                                              CaptureHandoffSigner signer,
                                                              std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                              std::function<int64_t()> nowMilliseconds);

    // Index 0 is the single path that the constructor hands to the base class.
    const CaptureFoundation::Url& endpoint() const { return endpointAt(0); }

    boost::asio::awaitable<CaptureCloudCalendarSnapshot> refreshCalendar() override;
    boost::asio::awaitable<CaptureCloudCalendarSnapshot> refreshCalendarWhileImminent() override;
    boost::asio::awaitable<CaptureCloudCalendarSnapshot> refreshCalendarForEventStart() override;

private:
    CaptureCloudCalendarClient(CaptureFoundation::CaptureRuntime& runtime, const CaptureFoundation::Url& baseURL,
                               CaptureHandoffSigner signer, std::shared_ptr<CaptureHandoffRequestSending> sender,
                               std::function<int64_t()> nowMilliseconds);

    // Sends one request and throws CaptureCloudCalendarError for a status other than 200.
    boost::asio::awaitable<CaptureCloudCalendarSnapshot> refresh(CaptureCloudCalendarRefreshIntent intent);
    // An empty result means exactly one thing, a refused intent; any other failure is thrown.
    boost::asio::awaitable<std::optional<CaptureCloudCalendarSnapshot>> tryImminent();

    // Clock time in milliseconds before which imminent refreshes go out as foreground ones; absent
    // until a refusal. It is read and written only inside isolated bodies, so new code should
    // touch it there as well.
    std::optional<int64_t> imminentUnsupportedUntilMs_;
};

}  // namespace CaptureClientCore
