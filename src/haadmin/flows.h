// Home Assistant's configuration and options flows in the hub's own form: one flat step
// with translated title and description, typed form fields with labels and help,
// translated errors, menu choices, abort reasons and progress texts. The client never
// sees Home Assistant's raw step, its serialised schema or its translation keys.
//
// NormalizeFlow is pure: the caller fetches the translations of the step's translation
// domain (FlowTranslationDomain) for the flow's kind and hands them in. OptionsFlows
// remembers which integration an options flow changes, because Home Assistant names
// only the entry id as the handler of such a flow.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::haadmin {

// The domain whose texts a step uses: its translation_domain when that is a non-empty
// text, else domain when not empty, else the step's handler.
std::string FlowTranslationDomain(const base::Json& step, const std::string& domain);

// The normalised step. kind is "config" or "options"; domain is "" for configuration
// flows and the entry's domain for options flows; texts maps Home Assistant translation
// keys ("component.<domain>.<kind>.step...") to texts.
base::Json NormalizeFlow(const base::Json& step, const std::string& kind, const std::string& domain,
                         const base::Json& texts);

// The text form of a value in labels, messages and placeholders: a text as it is, true
// or false, a number in its shortest form.
std::string TextForm(const base::Json& v);

// Options flow ids to the domain of the entry each changes, at most kMax of them; the
// oldest is forgotten first. Thread-safe.
class OptionsFlows {
 public:
  static constexpr std::size_t kMax = 256;

  void Remember(const std::string& flowID, const std::string& domain);
  // The domain remembered for the flow; "" when none.
  std::string DomainOf(const std::string& flowID) const;
  void Forget(const std::string& flowID);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::list<std::string> order_;  // oldest first; guarded by mu_
  struct Entry {
    std::string domain;
    std::list<std::string>::iterator at;
  };
  std::map<std::string, Entry> domains_;  // guarded by mu_
};

}  // namespace tarvel::haadmin
