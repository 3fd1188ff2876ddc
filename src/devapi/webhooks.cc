/*
 * Turns home store changes into signed HTTP POSTs to registered webhooks, and keeps each webhook's
 * record in the store's document. Start runs a fan-out thread that maps each change to an Event,
 * picks matching webhooks under mu_, gives each delivery its own event id and passes it to queue.
 * Under qmu_, queue keeps one bounded deque and one detached worker per webhook id. A worker
 * delivers in order, skips webhooks deleted or switched off meanwhile, and records outcomes
 * through noteDelivery, which only marks the document dirty for a later Flush. Stop cancels,
 * refuses new deliveries, joins threads, waits for workers, then flushes.
 */
#include "devapi/webhooks.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/recover.h"
#include "base/text.h"
#include "devapi/addr.h"
#include "devapi/devapi.h"
#include "store/store.h"

namespace tarvel::devapi {

namespace {

// How much of an answer's body a delivery reads before it lets the connection go.
constexpr std::size_t kDrainBytes = 64 << 10;

// A linear search of kEventTypes; webhooks only ever deliver these types, plus the "ping" that
// Test sends.
bool knownType(std::string_view t) {
  return std::find(kEventTypes.begin(), kEventTypes.end(), t) != kEventTypes.end();
}

// The first max bytes of s, ending on a whole character.
std::string cut(std::string s, std::size_t max) {
  // Backs up over UTF-8 continuation bytes (10xxxxxx) so the cut never splits a character. For
  // example, "ab中" (5 bytes) cut to 4 finds continuation bytes at 4 and 3 and stops at 2, giving
  // "ab".
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  s.resize(n);
  return s;
}

// The webhook's delivery of a home store change, or none for a type webhooks never get.
std::optional<Event> eventOf(const store::Event& e) {
  // Changes of any other type are dropped before any webhook is considered.
  if (!knownType(e.Type)) return std::nullopt;
  Event ev;
  ev.Type = e.Type;
  // A change without a time is stamped with the current UTC time.
  ev.Time = e.Time.IsZero() ? base::Time::Now().UTC() : e.Time;
  if (e.Type.starts_with("device.")) {
    // The device is serialized and parsed back to get a Json object. If either step fails, or
    // there is no device, only its id is sent.
    if (e.Device) {
      auto text = base::ToJson(*e.Device);
      if (text.ok())
        if (auto j = base::ParseJson(*text); j.ok()) ev.Device = *j;
    }
    if (ev.Device.is_null() && !e.ID.empty()) {
      ev.Device = base::Json::Object();
      ev.Device.Set("id", base::Json(e.ID));
    }
  } else {
    // Changes that are not device changes carry their id as objectId instead.
    ev.ObjectID = e.ID;
  }
  ev.Data = e.Data;
  return ev;
}

// The device id a device event concerns; "" for other events.
std::string deviceOf(const Event& e) {
  // Returns "" when the event has no device id. Lists built by cleanList never hold "", so a
  // webhook created with a device list skips such an event.
  if (!e.Type.starts_with("device.") || !e.Device.is_object()) return "";
  const base::Json* id = e.Device.Find("id");
  return id != nullptr && id->is_string() ? id->string_value() : "";
}

// Whether the webhook gets the event: enabled, the type among its events (every type
// when it chose none) and, for a device event, the device among its devices (every
// device when it chose none).
bool wants(const Webhook& h, const Event& e) {
  if (!h.Enabled) return false;
  if (!h.Events.empty() && std::find(h.Events.begin(), h.Events.end(), e.Type) == h.Events.end()) return false;
  // A non-device event passes whatever devices the webhook lists.
  if (h.Devices.empty() || !e.Type.starts_with("device.")) return true;
  std::string id = deviceOf(e);
  return std::find(h.Devices.begin(), h.Devices.end(), id) != h.Devices.end();
}

}  // namespace

// The stored record, secret included; this is what the store writes to developer.json.
void jsonFields(base::JsonRecord& r, Webhook& w) {
  r.Name("devapi.Webhook")
      .Field("id", w.ID)
      .Field("name", w.Name)
      .Field("url", w.URL)
      .Field("secret", w.Secret)
      .Field("events", w.Events)
      .Field("devices", w.Devices, base::kJsonOmitEmpty)
      .Field("enabled", w.Enabled)
      .Field("createdAt", w.CreatedAt)
      .Field("createdBy", w.CreatedBy)
      .Field("lastAt", w.LastAt, base::kJsonOmitEmpty)
      .Field("lastStatus", w.LastStatus, base::kJsonOmitEmpty)
      .Field("lastError", w.LastError, base::kJsonOmitEmpty)
      .Field("failures", w.Failures)
      .Field("sent", w.Sent);
}

// The outward view. Public never sets Secret, so it is omitted unless a caller fills it in.
void jsonFields(base::JsonRecord& r, PublicWebhook& w) {
  r.Name("devapi.PublicWebhook")
      .Field("id", w.ID)
      .Field("name", w.Name)
      .Field("url", w.URL)
      .Field("events", w.Events)
      .Field("devices", w.Devices)
      .Field("enabled", w.Enabled)
      .Field("createdAt", w.CreatedAt)
      .Field("createdBy", w.CreatedBy)
      .Field("lastAt", w.LastAt, base::kJsonOmitEmpty)
      .Field("lastStatus", w.LastStatus, base::kJsonOmitEmpty)
      .Field("lastError", w.LastError, base::kJsonOmitEmpty)
      .Field("failures", w.Failures)
      .Field("sent", w.Sent)
      .Field("secret", w.Secret, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Event& e) {
  r.Name("devapi.Event")
      .Field("id", e.ID)
      .Field("type", e.Type)
      .Field("time", e.Time)
      .Field("device", e.Device, base::kJsonOmitEmpty)
      .Field("objectId", e.ObjectID, base::kJsonOmitEmpty)
      .Field("data", e.Data, base::kJsonOmitEmpty);
}

PublicWebhook Public(const Webhook& w) {
  PublicWebhook p;
  p.ID = w.ID;
  p.Name = w.Name;
  p.URL = w.URL;
  p.Events = w.Events;
  p.Devices = w.Devices;
  p.Enabled = w.Enabled;
  p.CreatedAt = w.CreatedAt;
  p.CreatedBy = w.CreatedBy;
  // Last-delivery fields are copied only when there is a delivery time, so a status or error never
  // shows without one.
  if (w.LastAt) {
    p.LastAt = w.LastAt;
    p.LastStatus = w.LastStatus;
    p.LastError = w.LastError;
  }
  p.Failures = w.Failures;
  p.Sent = w.Sent;
  return p;
}

// Signs "<seconds>.<body>" with HMAC-SHA256 under the webhook secret. For example, sec 100 and
// body "{}" sign "100.{}", giving "t=100,v1=<hex>", so a receiver can recompute it from the header
// and the raw body.
std::string Sign(std::string_view secret, const base::Time& at, std::string_view body) {
  std::string t = std::to_string(at.sec);
  std::string mac = base::HmacSha256(secret, t + "." + std::string(body));
  return "t=" + t + ",v1=" + base::HexEncode(mac);
}

// n random bytes in unpadded base64url: 9 bytes give 12 characters, so "ev_" and "wh_" ids are 15
// characters long.
base::Result<std::string> randomID(std::string_view prefix, std::size_t n) {
  TRY(std::string raw, base::RandomBytes(n));
  return std::string(prefix) + base::Base64RawURLEncode(raw);
}

base::Result<std::string> NewEventID() { return randomID("ev_", 9); }

base::HttpClientPtr NewDeliveryClient(base::LookupFn lookup) {
  return base::NewHttpClient(DeliveryClientOptions(std::move(lookup)));
}

// Redirects are not followed, and every connection is checked with WebhookAddressAllowed, refusing
// with kAddressRefused.
base::HttpClientOptions DeliveryClientOptions(base::LookupFn lookup) {
  base::HttpClientOptions o;
  o.timeout = kDeliveryTimeout;
  o.connect_timeout = kConnectTimeout;
  o.max_idle = kIdleConnections;
  o.idle_age = kIdleAge;
  o.follow_redirects = false;
  o.user_agent = std::string(kUserAgent);
  GuardConnections(o, OutwardRule{WebhookAddressAllowed, std::string(kAddressRefused), false}, std::move(lookup));
  return o;
}

Outcome Deliver(const base::Context& ctx, base::HttpClient& client, const Event& event, const Webhook& hook,
                const base::Time& now) {
  auto body = base::ToJson(event);
  // A body that cannot be serialized fails with status 0 without sending anything.
  if (!body.ok()) return Outcome{0, body.error()};
  base::HttpRequest req;
  req.method = "POST";
  req.url = hook.URL;
  req.body = *body;
  req.timeout = kDeliveryTimeout;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", kUserAgent);
  req.headers.Set("X-Tarvel-Event", event.Type);
  req.headers.Set("X-Tarvel-Delivery", event.ID);
  // The signature uses the delivery time `now`, not the event's own time.
  req.headers.Set("X-Tarvel-Signature", Sign(hook.Secret, now, *body));

  // The answer counts once its head is in; its body is read only as far as needed to
  // keep a short answer's connection for the next delivery.
  int status = 0;
  std::size_t drained = 0;
  base::Status st = client.DoStream(
      ctx, req,
      [&](const base::HttpResponse& head) {
        status = head.status;
        return base::Ok();
      },
      [&](std::string_view chunk) -> base::Status {
        drained += chunk.size();
        // Past kDrainBytes the read stops with an error. The status is already set by then, so the
        // delivery still counts by its status.
        if (drained > kDrainBytes) return base::Error::Code("enough", "answer body not read further");
        return base::Ok();
      });
  // Status 0 means no head arrived: either the transport error, or "no answer" if the stream ended
  // cleanly.
  if (status == 0) return Outcome{0, st.ok() ? base::Status(base::Error("no answer")) : st};
  // Any status outside 2xx is a failure that keeps its status.
  if (status < 200 || status > 299)
    return Outcome{status, base::Error("the receiver answered " + std::to_string(status))};
  return Outcome{status, base::Ok()};
}

// Keeps trimmed, non-empty values of at most kMaxListEntryBytes, each once and in input order, and
// only those in allowed when it is given. For example, {" a ", "a", ""} becomes {"a"}.
std::vector<std::string> cleanList(const std::vector<std::string>& in, const std::vector<std::string_view>* allowed) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    std::string v(base::TrimSpace(raw));
    if (v.empty() || v.size() > kMaxListEntryBytes) continue;
    if (std::find(out.begin(), out.end(), v) != out.end()) continue;
    if (allowed != nullptr && std::find(allowed->begin(), allowed->end(), v) == allowed->end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// --- the store's webhook operations ---

base::Result<devapi::Webhook> Store::CreateWebhook(std::string_view name, std::string_view url,
                                           const std::vector<std::string>& events,
                                           const std::vector<std::string>& devices, std::string_view by) {
  // The URL is checked first, and the checked address is the name when none is given.
  TRY(std::string address, CheckURL(url));
  std::string label(base::TrimSpace(name));
  if (label.empty()) label = address;
  // The name limit counts code points, not bytes.
  if (base::RuneCount(label) > static_cast<std::size_t>(kMaxNameRunes)) return ErrInvalidInput();
  // An unknown event type refuses the whole request and names the type; blanks and repeats are
  // only dropped later, by cleanList.
  for (const std::string& e : events)
    if (!knownType(base::TrimSpace(e))) return ErrInvalidInput("unknown event " + base::QuoteCut(e));

  std::lock_guard<std::mutex> lock(mu_);
  // The limit is checked under the lock, so concurrent creates cannot pass it together.
  if (doc_.Webhooks.size() >= static_cast<std::size_t>(kMaxWebhooks)) return ErrLimitReached();
  devapi::Webhook w;
  TRY(w.ID, randomID("wh_", 9));
  TRY(w.Secret, randomID(kSecretMarker, 24));
  std::vector<std::string_view> types(kEventTypes.begin(), kEventTypes.end());
  w.Name = label;
  w.URL = address;
  w.Events = cleanList(events, &types);
  w.Devices = cleanList(devices, nullptr);
  w.Enabled = true;
  w.CreatedAt = now().UTC();
  w.CreatedBy = std::string(by);
  doc_.Webhooks.push_back(w);
  // On a failed save the new webhook is removed again, so memory matches the file.
  if (base::Status st = save(); !st.ok()) {
    doc_.Webhooks.pop_back();
    return st.error();
  }
  return w;
}

base::Result<devapi::Webhook> Store::SetWebhookEnabled(std::string_view id, bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  for (devapi::Webhook& w : doc_.Webhooks) {
    if (w.ID != id) continue;
    w.Enabled = enabled;
    // Re-enabling clears the failure count, so kSwitchOffAfter counts from zero again.
    if (enabled) w.Failures = 0;
    devapi::Webhook copy = w;
    // If the save fails, the change stays in memory and reaches the file at a later Flush.
    RETURN_IF_ERROR(save());
    return copy;
  }
  return ErrNotFound();
}

base::Status Store::DeleteWebhook(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(doc_.Webhooks.begin(), doc_.Webhooks.end(),
                         [&](const devapi::Webhook& w) { return w.ID == id; });
  if (it == doc_.Webhooks.end()) return ErrNotFound();
  // The removal stands even when the save below fails.
  doc_.Webhooks.erase(it);
  return save();
}

std::vector<devapi::Webhook> Store::Webhooks() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Webhooks are appended, so the reversed copy lists the newest first.
  return std::vector<devapi::Webhook>(doc_.Webhooks.rbegin(), doc_.Webhooks.rend());
}

std::optional<devapi::Webhook> Store::Webhook(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const devapi::Webhook& w : doc_.Webhooks)
    if (w.ID == id) return w;
  return std::nullopt;
}

void Store::noteDelivery(std::string_view id, const Outcome& out) {
  // The time is taken before the lock so the clock is not read while holding mu_.
  base::Time at = now().UTC();
  std::lock_guard<std::mutex> lock(mu_);
  for (devapi::Webhook& w : doc_.Webhooks) {
    if (w.ID != id) continue;
    w.LastAt = at;
    w.LastStatus = out.Status;
    if (!out.Err.ok()) {
      w.LastError = cut(out.Err.error().message(), kMaxErrorBytes);
      // The webhook is switched off, and the warning logged, only when the count reaches exactly
      // kSwitchOffAfter while it is still enabled.
      if (++w.Failures == kSwitchOffAfter && w.Enabled) {
        w.Enabled = false;
        opts_.log.Warn("webhook switched off after failed deliveries", {{"id", w.ID}, {"failures", w.Failures}});
      }
    } else {
      w.LastError.clear();
      w.Failures = 0;
      ++w.Sent;
    }
    // Only marks the document dirty; the flush timer or Stop writes it.
    dirty_ = true;
    return;
  }
}

// Delivers a ping at once, outside the queue, even to a switched-off webhook. Its outcome counts
// like any other, failures included.
base::Result<Outcome> Store::Test(const base::Context& ctx, std::string_view id) {
  std::optional<devapi::Webhook> hook = Webhook(id);
  if (!hook) return ErrNotFound();
  Event ev;
  TRY(ev.ID, NewEventID());
  ev.Type = "ping";
  ev.Time = now().UTC();
  ev.Data = base::Json::Object();
  ev.Data.Set("message", base::Json("Tarvel webhook test"));
  Outcome out = Deliver(ctx, *client_, ev, *hook, now());
  noteDelivery(hook->ID, out);
  return out;
}

// --- fan-out ---

void Store::Start(store::Store* home) {
  // runMu_ and started_ make a second Start do nothing.
  std::lock_guard<std::mutex> lock(runMu_);
  if (started_) return;
  started_ = true;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (home != nullptr) {
    auto [q, unsubscribe] = home->Subscribe();
    threads_.emplace_back([this, q = q, unsubscribe = unsubscribe] {
      base::KeepRunning(ctx_, opts_.log, "webhook fan-out", [&](const base::Context& c) {
        while (!c.Done()) {
          // The one-second wait lets the loop see cancellation even when no changes arrive.
          std::optional<store::Event> e = q->Pop(c, std::chrono::seconds(1));
          if (!e) continue;
          std::optional<Event> ev = eventOf(*e);
          if (!ev) continue;
          // Matching webhooks are copied under mu_, so queueing and delivery never hold it.
          std::vector<devapi::Webhook> chosen;
          {
            std::lock_guard<std::mutex> l(mu_);
            for (const devapi::Webhook& w : doc_.Webhooks)
              if (wants(w, *ev)) chosen.push_back(w);
          }
          for (devapi::Webhook& w : chosen) {
            Delivery d{std::move(w), *ev};
            // Each webhook gets its own event id; if one cannot be made, that webhook misses this
            // event.
            auto id = NewEventID();
            if (!id.ok()) continue;
            d.event.ID = *id;
            queue(std::move(d));
          }
        }
      });
      // Unsubscribes once the loop under KeepRunning has returned.
      unsubscribe();
    });
  }
  // Flushes each time WaitFor returns true and ends at the first false.
  threads_.emplace_back([this] {
    while (ctx_.WaitFor(opts_.flushEvery)) Flush();
  });
}

void Store::queue(Delivery d) {
  // The id is copied first because d is moved below.
  std::string id = d.hook.ID;
  std::lock_guard<std::mutex> lock(qmu_);
  // Once Stop has begun, new deliveries are dropped.
  if (stopping_) return;
  auto [it, fresh] = queues_.try_emplace(id);
  // The depth is at least 1 even when queueDepth is 0. For example, at depth 3 with 3 waiting, the
  // oldest is dropped before the new one is added.
  if (it->second.size() >= std::max<std::size_t>(opts_.queueDepth, 1)) {
    it->second.pop_front();
    opts_.log.Warn("webhook queue full; oldest delivery dropped", {{"id", id}});
  }
  it->second.push_back(std::move(d));
  // A map entry exists only while a worker runs for that id: a new entry gets a worker, counted in
  // workers_ so Stop can wait for it.
  if (fresh) {
    ++workers_;
    std::thread([this, id] { work(id); }).detach();
  }
}

void Store::work(std::string id) {
  for (;;) {
    std::optional<Delivery> d;
    {
      std::lock_guard<std::mutex> lock(qmu_);
      auto it = queues_.find(id);
      // The empty queue is erased under the same lock queue uses, so a later delivery starts a new
      // worker instead of waiting on one that has ended.
      if (stopping_ || it == queues_.end() || it->second.empty()) {
        if (it != queues_.end()) queues_.erase(it);
        --workers_;
        qcv_.notify_all();
        return;
      }
      d = std::move(it->second.front());
      it->second.pop_front();
    }
    // Each delivery runs under RunRecovered with the webhook's copy from when the event was
    // queued.
    base::RunRecovered(opts_.log, "webhook delivery", [&] {
      // A webhook deleted or switched off since the event was queued gets no more.
      std::optional<devapi::Webhook> current = Webhook(id);
      if (!current || !current->Enabled) return;
      Outcome out = Deliver(ctx_, *client_, d->event, d->hook, now());
      if (!out.Err.ok() && ctx_.Done()) return;  // cut off by Stop, not failed
      noteDelivery(id, out);
    });
  }
}

void Store::Stop() {
  std::lock_guard<std::mutex> lock(runMu_);
  // Cancelling first ends the fan-out wait, the flush timer and deliveries in progress.
  if (cancel_) cancel_();
  {
    std::lock_guard<std::mutex> q(qmu_);
    // Set before joining so that no new delivery is queued or started.
    stopping_ = true;
  }
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  {
    std::unique_lock<std::mutex> q(qmu_);
    // Workers are detached, so Stop waits on the count they lower and signal as they exit.
    qcv_.wait(q, [&] { return workers_ == 0; });
  }
  // The last Flush writes whatever is still dirty, such as uses and delivery results.
  Flush();
}

}  // namespace tarvel::devapi
