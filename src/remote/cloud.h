// Home Assistant Cloud as the hub shows it: the status view made from the answers of
// Home Assistant's "cloud/status" and "cloud/subscription" commands, the e-mail check of
// the account steps, and the reading of a refusal from Home Assistant's cloud. The hub
// keeps nothing of the account itself; the routes pass every step on to Home Assistant.
//
// Thread-safe: plain functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::remote {

// The longest e-mail address the account steps pass on, in bytes.
inline constexpr std::size_t kMaxEmail = 200;

// The status view. A member of Home Assistant's answer counts only with the expected
// type; anything else reads as false or empty.
struct CloudStatus {
  bool Available = true;
  bool LoggedIn = false;
  std::string Email;
  bool Connected = false;
  bool RemoteEnabled = false;
  bool RemoteConnected = false;
  bool Alexa = false;
  bool Google = false;
  std::string URL;  // "https://" + the remote domain; left out without one
  // Present only for a signed-in account whose subscription could be read.
  std::optional<std::string> Plan, Renews, Provider;
};
void jsonFields(base::JsonRecord& r, CloudStatus& s);

// The view of a "cloud/status" answer, without the subscription.
CloudStatus StatusOf(const base::Json& status);
// Adds the three subscription members of a "cloud/subscription" answer.
void AddSubscription(CloudStatus& view, const base::Json& subscription);

// Whether text is a bare e-mail address (an addr-spec: a dot-atom, "@", a dot-atom) of
// at most kMaxEmail bytes: no display name, no angle brackets, no comments.
bool BareEmail(std::string_view text);

// What the cloud's refusal body says: its "code" in lower case ("cloud_error" when it has
// none) and its "message" (the whole body when it has none). A body that is not a JSON
// object has neither.
struct Refusal {
  std::string Code;
  std::string Message;
};
Refusal RefusalOf(std::string_view body);

}  // namespace tarvel::remote
