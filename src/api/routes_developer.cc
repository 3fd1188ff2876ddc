// The owner's developer routes (tokens, webhooks, the overview) and the path of every
// request made with a developer token.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/developer.h"
#include "api/guard.h"
#include "api/homeproxy.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/websocket.h"
#include "devapi/devapi.h"

namespace tarvel::api {

namespace {

using RouteFn = void (*)(Server&, base::ResponseWriter&, base::Request&);

constexpr const char* kUnavailable = "the developer API is not available here";
constexpr const char* kPeopleOnly = "this can only be done by a person signed in to Tarvel";

// Each field is passed straight to CreateToken; any check of them is the store's, and its refusals
// reach the client through writeStoreError.
struct TokenBody {
  std::string Name;
  std::string Scope;
  bool Sensitive = false;
  std::int64_t ExpiresDays = 0;
};
void jsonFields(base::JsonRecord& r, TokenBody& b) {
  r.Name("api.tokenBody")
      .Field("name", b.Name)
      .Field("scope", b.Scope)
      .Field("sensitive", b.Sensitive)
      .Field("expiresDays", b.ExpiresDays);
}

// Passed whole to CreateWebhook, which does any checking of the URL, events and devices.
struct WebhookBody {
  std::string Name;
  std::string URL;
  std::vector<std::string> Events;
  std::vector<std::string> Devices;
};
void jsonFields(base::JsonRecord& r, WebhookBody& b) {
  r.Name("api.webhookBody")
      .Field("name", b.Name)
      .Field("url", b.URL)
      .Field("events", b.Events)
      .Field("devices", b.Devices);
}

struct SwitchBody {
  bool Enabled = false;
};
void jsonFields(base::JsonRecord& r, SwitchBody& b) { r.Name("api.switchBody").Field("enabled", b.Enabled); }

// The overview's fixed limits.
struct Limits {
  int Tokens = devapi::kMaxTokens;
  int Webhooks = devapi::kMaxWebhooks;
  int PerSecond = devapi::kPerSecond;
  int Burst = devapi::kBurst;
};
void jsonFields(base::JsonRecord& r, Limits& l) {
  r.Name("api.developerLimits")
      .Field("tokens", l.Tokens)
      .Field("webhooks", l.Webhooks)
      .Field("perSecond", l.PerSecond)
      .Field("burst", l.Burst);
}

// Answers a refusal or failure of the developer store.
void writeStoreError(base::ResponseWriter& w, const base::Error& err) {
  // Only an invalid-input refusal passes the store's own message to the client; not-found and
  // limit answers use fixed texts, and any other error is a 500.
  if (err.Is(devapi::kNotFound)) {
    writeError(w, 404, "not_found", "no such item");
  } else if (err.Is(devapi::kLimitReached)) {
    writeError(w, 409, "limit", "the limit is reached; delete one first");
  } else if (err.Is(devapi::kInvalidInput)) {
    writeError(w, 400, "bad_request", err.message());
  } else {
    writeError(w, 500, "failed", err.message());
  }
}

// Reads the body into b, or answers 400 "bad_request" with the reader's message.
template <typename T>
bool readDevBody(base::ResponseWriter& w, base::Request& req, T& b) {
  base::Status st = readBody(req, b);
  if (st.ok()) return true;
  writeError(w, 400, "bad_request", st.error().message());
  return false;
}

// Gives "" when no principal is attached.
std::string callerName(const base::Request& req) {
  const auth::Principal* p = principal(req);
  return p != nullptr ? p->Name : std::string();
}

// Tokens and webhooks go out only in their Public forms, tokens judged against the store's own
// clock; activity is what the store returns for a count of 100.
void developer(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<devapi::Token> tokens = s.Dev->Tokens();
  std::vector<devapi::Webhook> hooks = s.Dev->Webhooks();
  std::vector<devapi::Call> calls = s.Dev->Activity(100);
  base::Time now = s.Dev->Now();
  std::vector<devapi::PublicToken> tokenViews;
  for (const devapi::Token& t : tokens) tokenViews.push_back(devapi::Public(t, now));
  std::vector<devapi::PublicWebhook> hookViews;
  for (const devapi::Webhook& h : hooks) hookViews.push_back(devapi::Public(h));
  std::vector<std::string> types(devapi::kEventTypes.begin(), devapi::kEventTypes.end());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("tokens", tokenViews);
    jw.Field("webhooks", hookViews);
    jw.Field("activity", calls);
    jw.Field("eventTypes", types);
    jw.Field("limits", Limits{});
    jw.EndObject();
  });
}

void tokenCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  TokenBody b;
  if (!readDevBody(w, req, b)) return;
  std::string by = callerName(req);
  auto made = s.Dev->CreateToken(b.Name, b.Scope, b.Sensitive, b.ExpiresDays, by);
  if (!made.ok()) {
    writeStoreError(w, made.error());
    return;
  }
  // The log line leaves out made->Text, so the token's text appears only in the 201 reply below.
  const devapi::Token& t = made->Token;
  s.log.Info("developer token created",
             {{"id", t.ID}, {"name", t.Name}, {"scope", t.Scope}, {"sensitive", t.Sensitive}, {"by", by}});
  devapi::PublicToken info = devapi::Public(t, s.Dev->Now());
  writeJSONWith(w, 201, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("token", made->Text);
    jw.Field("info", info);
    jw.EndObject();
  });
}

void tokenRevoke(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string id = req.PathValue("id");
  if (base::Status st = s.Dev->RevokeToken(id); !st.ok()) {
    writeStoreError(w, st.error());
    return;
  }
  s.log.Info("developer token revoked", {{"id", id}, {"by", callerName(req)}});
  writeJSONText(w, 200, "{\"revoked\":true}");
}

void webhookCreate(Server& s, base::ResponseWriter& w, base::Request& req) {
  WebhookBody b;
  if (!readDevBody(w, req, b)) return;
  auto made = s.Dev->CreateWebhook(b.Name, b.URL, b.Events, b.Devices, callerName(req));
  if (!made.ok()) {
    writeStoreError(w, made.error());
    return;
  }
  // The secret is set on the view only in this create reply; the switch reply below sends the
  // plain Public view.
  devapi::PublicWebhook view = devapi::Public(*made);
  view.Secret = made->Secret;
  writeJSON(w, 201, view);
}

void webhookSet(Server& s, base::ResponseWriter& w, base::Request& req) {
  SwitchBody b;
  if (!readDevBody(w, req, b)) return;
  auto changed = s.Dev->SetWebhookEnabled(req.PathValue("id"), b.Enabled);
  if (!changed.ok()) {
    writeStoreError(w, changed.error());
    return;
  }
  writeJSON(w, 200, devapi::Public(*changed));
}

void webhookDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  if (base::Status st = s.Dev->DeleteWebhook(req.PathValue("id")); !st.ok()) {
    writeStoreError(w, st.error());
    return;
  }
  writeJSONText(w, 200, "{\"deleted\":true}");
}

void webhookTest(Server& s, base::ResponseWriter& w, base::Request& req) {
  // A refusal by the store, such as an unknown id, goes through writeStoreError; a delivery that
  // fails still answers 200 with "ok" false, its status and its error.
  auto out = s.Dev->Test(req.ctx, req.PathValue("id"));
  if (!out.ok()) {
    writeStoreError(w, out.error());
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("ok", out->Err.ok());
    jw.Field("status", out->Status);
    if (!out->Err.ok()) jw.Field("error", out->Err.error().message());
    jw.EndObject();
  });
}

// The people gate of every developer route, inside the route guard.
base::Handler personOnly(Server& s, RouteFn fn) {
  return [&s, fn](base::ResponseWriter& w, base::Request& req) {
    if (!s.Dev) {
      writeError(w, 404, "unavailable", kUnavailable);
      return;
    }
    if (!personCaller(w, req)) return;
    fn(s, w, req);
  };
}

// The call log's entry of a token request, its status still to be set.
devapi::Call tokenCall(const Server& s, const base::Request& req, const auth::Principal& p) {
  devapi::Call call;
  call.Token = p.ID;
  call.Name = p.Name;
  call.Method = req.method;
  call.Path = req.path;
  call.IP = clientIP(s, req);
  return call;
}

}  // namespace

// Only "user" and "client" principals count as people; a missing principal or any other kind, a
// "token" among them, gets 403.
bool personCaller(base::ResponseWriter& w, const base::Request& req) {
  const auth::Principal* p = principal(req);
  if (p != nullptr && (p->Kind == "user" || p->Kind == "client")) return true;
  writeError(w, 403, "people_only", kPeopleOnly);
  return false;
}

// s.Dev is set even without an auth service; passing null removes the token callback.
void attachDeveloper(Server& s, std::shared_ptr<devapi::Store> dev) {
  s.Dev = dev;
  if (!s.auth) return;
  if (!dev) {
    s.auth->Tokens = nullptr;
    return;
  }
  // The callback holds only a weak pointer, so auth does not keep the store alive; once the store
  // is gone, no developer token is recognised.
  std::weak_ptr<devapi::Store> weak = dev;
  s.auth->Tokens = [weak](std::string_view token, std::string_view ip) -> std::optional<auth::Principal> {
    std::shared_ptr<devapi::Store> d = weak.lock();
    if (!d) return std::nullopt;
    return d->Authenticate(token, ip);
  };
}

// For a token principal: no store gives 404; a person-only path gives 403 and is recorded here,
// since tokenServe is never reached; the rate limit gives 429 with Retry-After and is not
// recorded.
bool tokenAdmitted(Server& s, base::ResponseWriter& w, const base::Request& req, const auth::Principal& p) {
  devapi::Store* dev = s.Dev.get();
  if (dev == nullptr) {
    writeError(w, 404, "unavailable", kUnavailable);
    return false;
  }
  for (std::string_view prefix : kPersonOnlyPrefixes) {
    if (req.path.starts_with(prefix)) {
      writeError(w, 403, "people_only", kPeopleOnly);
      devapi::Call call = tokenCall(s, req, p);
      call.Status = 403;
      dev->Record(std::move(call));
      return false;
    }
  }
  if (!dev->Allow(p.ID)) {
    w.header().Set("Retry-After", "1");
    writeError(w, 429, "rate_limited", "too many requests: at most 10 a second (40 at once)");
    return false;
  }
  return true;
}

// Only person-only paths with a Bearer header are authenticated here; every other request goes on
// to next untouched.
base::Handler tokenPathGate(Server& s, base::Handler next) {
  return [&s, next = std::move(next)](base::ResponseWriter& w, base::Request& req) {
    // Home Assistant's pass-through refuses a developer token itself, in Home Assistant's
    // own form; it takes no guard, so the token never gets further than that refusal.
    const std::string_view raw = req.raw_path.empty() ? std::string_view(req.path) : std::string_view(req.raw_path);
    if (req.path.starts_with(kHAPassThroughPrefix) && raw.starts_with(kHAPassThroughPrefix)) return next(w, req);
    const bool personOnlyPath = std::any_of(kPersonOnlyPrefixes.begin(), kPersonOnlyPrefixes.end(),
                                            [&](std::string_view prefix) { return req.path.starts_with(prefix); });
    // A failed authentication or a principal that is not a token falls through to next, whose own
    // guard decides.
    if (personOnlyPath && s.auth && req.headers.Get("Authorization").starts_with("Bearer "))
      if (std::optional<auth::Principal> p = s.auth->Authenticate(req); p && p->Kind == "token")
        if (!tokenAdmitted(s, w, req, *p)) return;
    next(w, req);
  };
}

void tokenServe(Server& s, base::ResponseWriter& w, base::Request& req, const auth::Principal& p,
                const base::Handler& next) {
  // The store is copied into a shared_ptr so it stays alive until the completion callback runs,
  // even if it is detached from the Server first.
  std::shared_ptr<devapi::Store> dev = s.Dev;
  // The entry is built before next runs, so it records the method, path and address as the request
  // arrived.
  devapi::Call call = tokenCall(s, req, p);
  next(w, req);
  // Logged with the status the reply goes out with, once it is complete: the route may
  // finish it after returning.
  if (dev)
    w.WhenDone([dev, call = std::move(call)](int status) mutable {
      call.Status = status;
      dev->Record(std::move(call));
    });
}

void routeDeveloper(Router& r, Server& s) {
  // Every route takes the admin-scope guard first, then the store and people checks inside it.
  auto people = [&](RouteFn fn) { return s.need(auth::kScopeAdmin, personOnly(s, fn)); };
  r.Handle("GET /api/v1/developer", people(developer));
  r.Handle("POST /api/v1/developer/tokens", people(tokenCreate));
  r.Handle("DELETE /api/v1/developer/tokens/{id}", people(tokenRevoke));
  r.Handle("POST /api/v1/developer/webhooks", people(webhookCreate));
  r.Handle("PATCH /api/v1/developer/webhooks/{id}", people(webhookSet));
  r.Handle("DELETE /api/v1/developer/webhooks/{id}", people(webhookDelete));
  r.Handle("POST /api/v1/developer/webhooks/{id}/test", people(webhookTest));
}

}  // namespace tarvel::api
