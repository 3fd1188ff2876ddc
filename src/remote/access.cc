/*
 * The JSON form of the remote-access document, the normalising of typed addresses, the Tailscale
 * address, and the AddressBook that reads its file once under its lock and writes it whole.
 */
#include "remote/access.h"

#include <boost/url/parse.hpp>

#include "base/files.h"
#include "base/text.h"

namespace tarvel::remote {

void jsonFields(base::JsonRecord& r, Address& a) {
  r.Name("remote.Address").Field("via", a.Via).Field("url", a.URL).Field("at", a.At);
}

void jsonFields(base::JsonRecord& r, Doc& d) {
  r.Name("remote.Doc").Field("addresses", d.Addresses).Field("domain", d.Domain, base::kJsonOmitEmpty);
}

std::string NormalURL(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return "";
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return "";
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = base::ToLower(std::string_view(u.scheme()));
  if (scheme != "http" && scheme != "https") return "";
  // These parts would be dropped without notice by the rebuild below, so such input is refused.
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return "";
  std::string host(u.encoded_host());
  if (host.empty()) return "";
  if (u.has_port()) host += ":" + std::string(u.port());
  std::string out = scheme + "://" + host + std::string(u.encoded_path());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string TailscaleURL(const base::Json* status) {
  if (status == nullptr || !status->is_object()) return "";
  const base::Json& state = (*status)["state"];
  if (!state.is_string() || state.string_value() != "Running") return "";
  if (const base::Json& dns = (*status)["dnsName"]; dns.is_string()) {
    std::string name = dns.string_value();
    // Only one trailing dot goes, so a name of "." becomes empty and the IP list is tried instead.
    if (name.ends_with('.')) name.pop_back();
    if (!name.empty()) return "http://" + name;
  }
  const base::Json& ips = (*status)["ips"];
  // Only the first entry counts; if it is not a non-empty string the result is empty.
  if (ips.is_array() && !ips.items().empty() && ips[0].is_string() && !ips[0].string_value().empty())
    return "http://" + ips[0].string_value();
  return "";
}

void AddressBook::loadLocked() {
  // loaded_ is set before reading, so a missing or failing file is not read again and the document
  // stays as it is.
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  base::Result<std::string> bytes = base::ReadFile(path_);
  if (!bytes.ok()) return;
  Doc doc;
  // Decoding goes into a fresh Doc, so a failed decode leaves doc_ untouched.
  if (base::DecodeJson(*bytes, doc).ok()) doc_ = std::move(doc);
}

Doc AddressBook::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return doc_;
}

base::Status AddressBook::Save(Doc doc) {
  std::lock_guard<std::mutex> lock(mu_);
  // Marking the book loaded keeps a later Load from reading the file over the document saved here.
  loaded_ = true;
  // Memory is replaced before the write, so a failed write still leaves the new document in force.
  doc_ = std::move(doc);
  if (path_.empty()) return base::Ok();
  TRY(std::string text, base::ToJson(doc_, base::JsonWriteOptions{2, true, false}));
  return base::WriteFileDurable(path_, text);
}

}  // namespace tarvel::remote
