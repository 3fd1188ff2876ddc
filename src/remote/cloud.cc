/*
 * Builds the Home Assistant Cloud status view, checks bare e-mail addresses with RFC 5322
 * dot-atoms on both sides of the last "@", and reads refusal bodies; all functions take values and
 * keep no state.
 */
#include "remote/cloud.h"

#include <cctype>
#include <cstring>

#include "base/text.h"

namespace tarvel::remote {

void jsonFields(base::JsonRecord& r, CloudStatus& s) {
  r.Name("remote.CloudStatus")
      .Field("available", s.Available)
      .Field("loggedIn", s.LoggedIn)
      .Field("email", s.Email)
      .Field("connected", s.Connected)
      .Field("remoteEnabled", s.RemoteEnabled)
      .Field("remoteConnected", s.RemoteConnected)
      .Field("alexa", s.Alexa)
      .Field("google", s.Google)
      .Field("url", s.URL, base::kJsonOmitEmpty)
      .Field("plan", s.Plan, base::kJsonOmitEmpty)
      .Field("renews", s.Renews, base::kJsonOmitEmpty)
      .Field("provider", s.Provider, base::kJsonOmitEmpty);
}

namespace {

// Only a JSON true counts: the string "true" or the number 1 reads as false.
bool isTrue(const base::Json& v) { return v.is_bool() && v.bool_value(); }

std::string textOf(const base::Json& v) { return v.is_string() ? v.string_value() : std::string(); }

// RFC 5322 atext; bytes of UTF-8 sequences count as letters.
bool atext(unsigned char c) {
  // c != 0 is needed because strchr finds the terminating NUL for 0 and would accept it.
  return std::isalnum(c) || c >= 0x80 || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// One or more runs of atext joined by single dots.
bool dotAtom(std::string_view s) {
  // Refusing a leading or trailing dot here means the last byte is never a dot, so s[i + 1] below
  // always lies inside s.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Two dots in a row are refused, so runs of atext are joined by single dots only.
    if (c == '.' ? s[i + 1] == '.' : !atext(c)) return false;
  }
  return true;
}

}  // namespace

CloudStatus StatusOf(const base::Json& status) {
  CloudStatus v;
  v.LoggedIn = isTrue(status["logged_in"]);
  v.Email = textOf(status["email"]);
  // Only the exact text "connected" counts; "connecting" reads as false.
  v.Connected = textOf(status["cloud"]) == "connected";
  const base::Json& prefs = status["prefs"];
  // A prefs member that is not an object leaves all three switches false.
  if (prefs.is_object()) {
    v.RemoteEnabled = isTrue(prefs["remote_enabled"]);
    v.Alexa = isTrue(prefs["alexa_enabled"]);
    v.Google = isTrue(prefs["google_enabled"]);
  }
  v.RemoteConnected = isTrue(status["remote_connected"]);
  // An empty or missing domain leaves URL empty, so it is left out of the JSON.
  if (std::string domain = textOf(status["remote_domain"]); !domain.empty()) v.URL = "https://" + domain;
  return v;
}

void AddSubscription(CloudStatus& view, const base::Json& subscription) {
  // All three members are set on every call, to "" when the answer lacks them.
  view.Plan = textOf(subscription["human_description"]);
  view.Renews = textOf(subscription["plan_renewal_date"]);
  view.Provider = textOf(subscription["provider"]);
}

bool BareEmail(std::string_view text) {
  if (text.size() > kMaxEmail) return false;
  // The last "@" splits the text, so in "a@b@c" the local part "a@b" holds an "@", which is not
  // atext, and is refused.
  const std::size_t at = text.rfind('@');
  return at != std::string_view::npos && dotAtom(text.substr(0, at)) && dotAtom(text.substr(at + 1));
}

Refusal RefusalOf(std::string_view body) {
  std::string code, message;
  // A body that is not a JSON object leaves both empty, so both fallbacks apply.
  if (base::Result<base::Json> j = base::ParseJson(body); j.ok() && j->is_object()) {
    code = base::ToLower(textOf((*j)["code"]));
    message = textOf((*j)["message"]);
  }
  return {code.empty() ? "cloud_error" : code, message.empty() ? std::string(body) : message};
}

}  // namespace tarvel::remote
