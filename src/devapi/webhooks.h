// Webhooks: addresses outside the hub to which it posts home events as signed JSON.
//
// A Webhook is the stored record (its secret included); PublicWebhook is the form in
// which it leaves the hub, never with the secret. Every delivery is one POST of an
// Event with the headers "Content-Type: application/json", "User-Agent:
// Tarvel-Webhook/1", "X-Tarvel-Event" (the type), "X-Tarvel-Delivery" (the event id) and
// "X-Tarvel-Signature" (Sign). A receiver checks the signature by computing
// HMAC-SHA256, keyed with the whole secret, over the decimal Unix time t, ".", and the
// body, and comparing it with v1.
//
// The delivery client (NewDeliveryClient) connects only to addresses that
// WebhookAddressAllowed accepts (checked after resolution and again at the dial), uses
// no proxy, follows no redirect (a redirect is the final answer and a failure by its
// status), and gives the whole delivery up to the answer's headers 10 seconds, opening
// the connection (TLS handshake included) 5 of them; it keeps at most 10 idle
// connections, each for 30 seconds.
//
// The records live in the developer store (devapi.h), which creates, switches, deletes,
// tests and delivers them under its one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::devapi {

inline constexpr int kMaxWebhooks = 20;
inline constexpr int kSwitchOffAfter = 50;  // failed deliveries in a row
inline constexpr std::size_t kMaxListEntryBytes = 120;
inline constexpr std::size_t kMaxErrorBytes = 200;
inline constexpr std::chrono::seconds kDeliveryTimeout{10};
inline constexpr std::chrono::seconds kConnectTimeout{5};  // TLS handshake included
inline constexpr std::size_t kIdleConnections = 10;
inline constexpr std::chrono::seconds kIdleAge{30};
inline constexpr std::string_view kSecretMarker = "whsec_";
inline constexpr std::string_view kUserAgent = "Tarvel-Webhook/1";
inline constexpr std::string_view kAddressRefused = "address not allowed for webhooks";

// The event types a webhook may choose, in the order shown to the owner. A test
// delivery has the type "ping", which is not one of them.
inline constexpr std::array<std::string_view, 7> kEventTypes = {
    "device.updated", "device.added",         "device.removed", "room.updated",
    "automation.updated", "automation_triggered", "backend.status"};

struct Webhook {
  std::string ID;      // "wh_" + 12 characters
  std::string Name;    // 1 to 60 code points
  std::string URL;     // normalised by CheckURL
  std::string Secret;  // kSecretMarker + 32 characters
  std::vector<std::string> Events;
  std::vector<std::string> Devices;  // "devices", left out when empty
  bool Enabled = true;
  base::Time CreatedAt;
  std::string CreatedBy;
  std::optional<base::Time> LastAt;  // the last attempt, UTC; left out when none
  int LastStatus = 0;                // left out when 0
  std::string LastError;             // at most 200 bytes; left out when empty
  int Failures = 0;                  // in a row
  std::int64_t Sent = 0;
};
void jsonFields(base::JsonRecord& r, Webhook& w);

// The public view: lastAt, lastStatus and lastError all present once an attempt was
// made, even when 0 or empty; devices always present. Written only.
struct PublicWebhook {
  std::string ID, Name, URL;
  std::vector<std::string> Events, Devices;
  bool Enabled = false;
  base::Time CreatedAt;
  std::string CreatedBy;
  std::optional<base::Time> LastAt;
  std::optional<int> LastStatus;
  std::optional<std::string> LastError;
  int Failures = 0;
  std::int64_t Sent = 0;
  std::optional<std::string> Secret;  // only in the reply that creates the webhook
};
void jsonFields(base::JsonRecord& r, PublicWebhook& w);
PublicWebhook Public(const Webhook& w);

// The body of a delivery.
struct Event {
  std::string ID;    // "ev_" + 12 characters; also the delivery-id header
  std::string Type;  // one of kEventTypes, or "ping"
  base::Time Time;
  base::Json Device;     // the device the event concerns; left out when null
  std::string ObjectID;  // "objectId": a room, automation or other object; left out when empty
  base::Json Data;       // left out when null
};
void jsonFields(base::JsonRecord& r, Event& e);

// The outcome of one attempt: the receiver's status (0 when no answer came) and, for a
// failure, the error.
struct Outcome {
  int Status = 0;
  base::Status Err;
};

// "t=<Unix seconds>,v1=<64 lower-case hex digits of HMAC-SHA256(secret, t "." body)>".
std::string Sign(std::string_view secret, const base::Time& at, std::string_view body);

// prefix and the unpadded URL-safe Base64 form of n bytes from the secure random source:
// the ids of tokens, webhooks and events, and the token and secret texts.
base::Result<std::string> randomID(std::string_view prefix, std::size_t n);

// A new event id: "ev_" and the unpadded URL-safe Base64 form of 9 random bytes.
base::Result<std::string> NewEventID();

// The settings of the delivery client (time-outs, no redirects, the user agent, the
// connection guard), resolving names through lookup (the system's resolver when empty).
base::HttpClientOptions DeliveryClientOptions(base::LookupFn lookup = {});
// The client of every delivery: DeliveryClientOptions(lookup).
base::HttpClientPtr NewDeliveryClient(base::LookupFn lookup = {});

// One attempt: posts the event to the webhook's address with the headers above, signed
// at `now`. 2xx is success; any other answer is "the receiver answered %d"; no answer is
// status 0 and the client's error. The answer's body is not read beyond a small part.
Outcome Deliver(const base::Context& ctx, base::HttpClient& client, const Event& event, const Webhook& hook,
                const base::Time& now);

// cleanList: each entry trimmed; empty ones, repeats, entries over 120 bytes and, when
// allowed is given, entries it does not hold are dropped; first-seen order kept.
std::vector<std::string> cleanList(const std::vector<std::string>& in, const std::vector<std::string_view>* allowed);

}  // namespace tarvel::devapi
