/*
 * Implements the settings checks and the four provider clients. set picks a client by the exact
 * Provider string. Cloudflare, DNSPod and Aliyun look up the record of the given type and name.
 * When the first record found already holds the address they return false; otherwise they update
 * it, or create a record when none exists, and return true. DuckDNS sends a single update and
 * reads its reply lines instead. Every request goes through send, which caps the body size, and
 * set passes every error text through withoutCredentials. problem and fqdn expect Zone and Name
 * already lowered and trimmed by normalise.
 */
#include "ddns/ddns.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "nettools/nettools.h"

namespace tarvel::ddns {

namespace {

// Caps a provider reply body at 1 MiB (1 << 20 bytes). DuckDNS replies get the smaller cap below.
constexpr std::size_t kReplyLimit = 1 << 20;
constexpr std::size_t kDuckReplyLimit = 4096;

// Strips dots and whitespace from both ends and lowers ASCII letters, while inner dots stay. For
// example, "  Fake.Test. " becomes "fake.test".
std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  auto cut = [](char c) { return c == '.' || std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (b < e && cut(s[b])) b++;
  while (e > b && cut(s[e - 1])) e--;
  std::string out(s.substr(b, e - b));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// Removes one trailing ".duckdns.org", so "myhome.duckdns.org" and "myhome" both give "myhome". A
// bare "duckdns.org" has no leading dot and is returned unchanged.
std::string cutDuckDomain(const std::string& name) {
  const std::string suffix = "." + std::string(kDuckDomain);
  return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
}

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A member as text: a string as it is, a number as its literal.
std::string text(const base::Json& j) {
  if (j.is_string()) return j.string_value();
  if (j.is_number()) return j.number_text();
  // Nulls, booleans, arrays and objects all give "", which callers treat as an absent value.
  return "";
}

// Sends req and reads at most limit bytes of the reply; a transport error keeps its text
// but not the request's query.
base::Result<base::HttpResponse> send(base::HttpClient& client, const base::Context& ctx, const base::HttpRequest& req,
                                      std::size_t limit) {
  base::Result<base::HttpResponse> got = base::DoLimited(client, ctx, req, limit);
  // Failures are rewritten against req.url so that its query does not appear in the message.
  // Successes pass through unchanged.
  if (!got.ok()) return base::Error(nettools::withoutQuery(got.error().message(), req.url));
  return got;
}

// The reply as JSON, whatever its status; a body that is not JSON gives "HTTP %d: %s"
// with the status and the body's first 200 bytes.
base::Result<base::Json> replyJSON(base::HttpClient& client, const base::Context& ctx, const base::HttpRequest& req) {
  TRY(base::HttpResponse r, send(client, ctx, req, kReplyLimit));
  // The HTTP status is not checked, so a provider's JSON error reply arrives here as ordinary
  // JSON. Callers must inspect the body's own success or code fields.
  base::Result<base::Json> j = base::ParseJson(r.body);
  if (j.ok()) return j;
  // Only the first 200 bytes go into the message, trimmed of surrounding whitespace, which keeps a
  // long HTML error page short.
  const std::string head = r.body.substr(0, std::min<std::size_t>(r.body.size(), 200));
  return base::Error("HTTP " + std::to_string(r.status) + ": " + std::string(base::TrimSpace(head)));
}

// Non-arrays yield a reference to one shared static empty vector. Callers can therefore call
// empty() or front() on a missing or malformed member after a single emptiness check.
const std::vector<base::Json>& list(const base::Json& j) {
  static const std::vector<base::Json> none;
  return j.is_array() ? j.items() : none;
}

// Blanks every credential of c (as typed and as query-escaped, and the token part of a
// DNSPod "ID,Token") out of text. Texts of under four bytes are left: blanking them would
// garble the message more than it could hide.
std::string withoutCredentials(std::string text, const Config& c) {
  const std::size_t comma = c.Token.find(',');
  // For a DNSPod token "12345,abcd" the part is "abcd". Without a comma it is "", and the size
  // check below skips it.
  const std::string tokenPart = comma == std::string::npos ? "" : c.Token.substr(comma + 1);
  for (const std::string* secret : {&c.Token, &tokenPart, &c.KeyID, &c.Secret}) {
    if (secret->size() < 4) continue;
    // Each secret is sought as typed and in both escapings this file puts on the wire. Every
    // occurrence, not only the first, becomes "…".
    for (const std::string& form : {*secret, base::QueryEscape(*secret), aliEscape(*secret)})
      for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at))
        text.replace(at, form.size(), "…");
  }
  return text;
}

// Body for a Cloudflare record create or update. Content is the address. On update, Proxied is
// copied from the existing record so that setting is kept.
struct CFRecord {
  std::string Type, Name, Content;
  std::int64_t TTL = 1;
  bool Proxied = false;
};
void jsonFields(base::JsonRecord& r, CFRecord& c) {
  r.Name("ddns.cfRecord")
      .Field("type", c.Type)
      .Field("name", c.Name)
      .Field("content", c.Content)
      .Field("ttl", c.TTL)
      .Field("proxied", c.Proxied);
}

}  // namespace

// DuckDNS ignores Zone and appends its own domain to the bare subdomain. Otherwise "home" in zone
// "fake.test" gives "home.fake.test".
std::string Config::fqdn() const {
  if (Provider == "duckdns") return cutDuckDomain(Name) + "." + std::string(kDuckDomain);
  if (Name.empty() || Name == "@") return Zone;
  return Name + "." + Zone;
}

void jsonFields(base::JsonRecord& r, Config& c) {
  r.Name("ddns.Config")
      .Field("enabled", c.Enabled)
      .Field("provider", c.Provider)
      .Field("zone", c.Zone)
      .Field("name", c.Name)
      .Field("ipv4", c.IPv4)
      .Field("ipv6", c.IPv6)
      .Field("token", c.Token, base::kJsonOmitEmpty)
      .Field("keyId", c.KeyID, base::kJsonOmitEmpty)
      .Field("secret", c.Secret, base::kJsonOmitEmpty);
}

// Only Zone and Name are changed; Provider and the credentials stay as typed. problem compares
// Provider exactly, so "Cloudflare" counts as unknown.
void normalise(Config& c) {
  c.Zone = trimmed(c.Zone);
  c.Name = trimmed(c.Name);
  // Emptiness is checked after trimming, so "." or "  " also become "@".
  if (c.Name.empty()) c.Name = "@";
}

// Splits on '.' and checks each label in turn. An empty label from "a..b", a leading dot or a
// trailing dot fails. A label longer than 63 characters also fails, as does any character other
// than a letter, a digit or '-'.
bool dnsName(std::string_view s) {
  if (s == "@") return true;
  if (s.empty()) return false;
  bool first = true;
  for (std::size_t start = 0;;) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    // '*' may lead only the very first label, so "*.home" passes and "a.*" fails. A label's last
    // character must be alphanumeric unless the label is one character long. So "a-" fails and "*"
    // passes.
    const bool lead = alnum(label.front()) || (first && label.front() == '*');
    if (!lead || (label.size() > 1 && !alnum(label.back()))) return false;
    for (std::size_t i = 1; i + 1 < label.size(); i++)
      if (!alnum(label[i]) && label[i] != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
    first = false;
  }
}

// Checks in a fixed order: first the provider's credentials, then the zone, then the name, then at
// least one address family. Only the first failure is returned.
std::string problem(const Config& c) {
  if (c.Provider == "aliyun") {
    if (c.KeyID.empty() || c.Secret.empty()) return "the AccessKey ID and secret";
  } else if (c.Provider == "dnspod") {
    if (c.Token.find(',') == std::string::npos) return "the DNSPod token as ID,Token";
  } else if (c.Provider == "duckdns") {
    // After normalise an empty name is "@", so this also catches a missing subdomain.
    if (c.Token.empty() || c.Name == "@") return "the DuckDNS subdomain and token";
  } else if (c.Provider == "cloudflare") {
    if (c.Token.empty()) return "a Cloudflare API token (Zone · DNS · Edit)";
  } else {
    return "a provider: cloudflare, duckdns, dnspod or aliyun";
  }
  // DuckDNS skips the zone check entirely. Its name is checked below like any other, so
  // "myhome.duckdns.org" passes.
  if (c.Provider != "duckdns" && (c.Zone.empty() || !dnsName(c.Zone))) return "the domain (zone), e.g. example.com";
  if (!dnsName(c.Name)) return "a record name, e.g. home (or @)";
  if (!c.IPv4 && !c.IPv6) return "IPv4, IPv6 or both";
  return "";
}

// Rewrites QueryEscape's output. A literal '+' in the input was already escaped to %2B, so a '+'
// here stands for a blank and becomes %20.
std::string aliEscape(std::string_view s) {
  const std::string q = base::QueryEscape(s);
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); i++) {
    if (q[i] == '+') {
      out += "%20";
    } else if (q[i] == '*') {
      out += "%2A";
    } else if (q.compare(i, 3, "%7E") == 0) {
      out += '~';
      // Skips the last two bytes of "%7E" that were consumed.
      i += 2;
    } else {
      out += q[i];
    }
  }
  return out;
}

std::string aliSign(const std::map<std::string, std::string>& params, std::string_view secret) {
  std::string joined;
  for (const auto& [name, value] : params) {  // a std::map is in byte order
    if (!joined.empty()) joined += '&';
    joined += aliEscape(name) + "=" + aliEscape(value);
  }
  // The joined string is escaped a second time. This turns the '&' and '=' between pairs into %26
  // and %3D, and an escaped blank %20 into %2520.
  const std::string toSign = "GET&%2F&" + aliEscape(joined);
  // The key is the secret followed by '&', and the Base64 is taken over the raw HMAC digest.
  return base::Base64Encode(base::HmacSha1(std::string(secret) + "&", toSign));
}

Clients::Clients(Endpoints endpoints, base::HttpClientPtr client)
    : endpoints_(std::move(endpoints)), client_(client ? std::move(client) : base::NewHttpClient([] {
      base::HttpClientOptions o;
      o.timeout = std::chrono::seconds(15);
      return o;
    }())) {}

base::Result<bool> Clients::set(const base::Context& ctx, const std::string& type, const std::string& address,
                                const Config& c) const {
  // Starts as the unknown-provider error, so a provider outside the four falls through to it
  // untouched.
  base::Result<bool> got = base::Error("unknown provider");
  if (c.Provider == "aliyun")
    got = aliyun(ctx, type, address, c);
  else if (c.Provider == "dnspod")
    got = dnspod(ctx, type, address, c);
  else if (c.Provider == "duckdns")
    got = duck(ctx, type, address, c);
  else if (c.Provider == "cloudflare")
    got = cloudflare(ctx, type, address, c);
  // Every failure, whether from a provider or the transport, is scrubbed of c's credentials. A
  // successful bool passes through unchanged.
  if (!got.ok()) return base::Error(withoutCredentials(got.error().message(), c));
  return got;
}

base::Result<bool> Clients::cloudflare(const base::Context& ctx, const std::string& type, const std::string& address,
                                       const Config& c) const {
  // Sends one v4 call with the bearer token and returns the reply's "result". A reply whose
  // "success" is not true fails with the first error's message, or with "refused" when the list is
  // empty.
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body) -> base::Result<base::Json> {
    base::HttpRequest req;
    req.method = method;
    req.url = endpoints_.cloudflare + "/client/v4" + path;
    req.headers.Set("Authorization", "Bearer " + c.Token);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    TRY(base::Json reply, replyJSON(*client_, ctx, req));
    if (!reply["success"].bool_value()) {
      const std::vector<base::Json>& errors = list(reply["errors"]);
      return base::Error(errors.empty() ? std::string("refused") : text(errors.front()["message"]));
    }
    return reply["result"];
  };
  TRY(base::Json zones, call("GET", "/zones?name=" + base::QueryEscape(c.Zone), ""));
  // Only the first zone listed for the name is used.
  if (list(zones).empty()) return base::Error("the token cannot see the zone " + c.Zone);
  const std::string zone = base::PathEscape(text(list(zones).front()["id"]));
  const std::string name = c.fqdn();
  // The lookup filters on both the type and the full name.
  TRY(base::Json records, call("GET",
                               "/zones/" + zone + "/dns_records?type=" + base::QueryEscape(type) +
                                   "&name=" + base::QueryEscape(name),
                               ""));
  CFRecord body{.Type = type, .Name = name, .Content = address};
  // Only the first matching record is compared and rewritten; any further matches are left alone.
  if (!list(records).empty()) {
    const base::Json& first = list(records).front();
    // Content equal to the address means there is nothing to write, so the call returns false.
    if (text(first["content"]) == address) return false;
    body.Proxied = first["proxied"].bool_value();
    RETURN_IF_ERROR(call("PUT", "/zones/" + zone + "/dns_records/" + base::PathEscape(text(first["id"])),
                                 *base::ToJson(body)));
    return true;
  }
  RETURN_IF_ERROR(call("POST", "/zones/" + zone + "/dns_records", *base::ToJson(body)));
  return true;
}

base::Result<bool> Clients::duck(const base::Context& ctx, const std::string& type, const std::string& address,
                                 const Config& c) const {
  base::UrlValues q;
  // DuckDNS gets the bare subdomain. Type "A" sets ip, and any other type sets ipv6.
  q["domains"] = {cutDuckDomain(c.Name)};
  q["token"] = {c.Token};
  q["verbose"] = {"true"};
  q[type == "A" ? "ip" : "ipv6"] = {address};
  base::HttpRequest req;
  req.url = endpoints_.duckdns + "/update?" + base::EncodeQuery(q);
  TRY(base::HttpResponse r, send(*client_, ctx, req, kDuckReplyLimit));
  std::vector<std::string_view> lines;
  const std::string_view body = base::TrimSpace(r.body);
  // Splits the trimmed body on '\n'. An empty body still yields one empty line, so front() is safe
  // and the "OK" check fails.
  for (std::size_t start = 0;;) {
    const std::size_t nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.front() != "OK") return base::Error("DuckDNS refused (check the subdomain and token)");
  // Changed unless a fourth line reads "NOCHANGE". A reply of fewer than four lines counts as
  // changed.
  return !(lines.size() > 3 && lines[3] == "NOCHANGE");
}

base::Result<bool> Clients::dnspod(const base::Context& ctx, const std::string& type, const std::string& address,
                                   const Config& c) const {
  // Each call adds the token, the JSON format and the zone to its own copy of the form. It then
  // POSTs that form to endpoints_.dnspod/<action>.
  auto call = [&](const std::string& action, base::UrlValues form) -> base::Result<base::Json> {
    form["login_token"] = {c.Token};
    form["format"] = {"json"};
    form["domain"] = {c.Zone};
    base::HttpRequest req;
    req.method = "POST";
    req.url = endpoints_.dnspod + "/" + action;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.headers.Set("User-Agent", kDNSPodAgent);
    req.body = base::EncodeQuery(form);
    return replyJSON(*client_, ctx, req);
  };
  TRY(base::Json listed, call("Record.List", {{"sub_domain", {c.Name}}, {"record_type", {type}}}));
  const std::string code = text(listed["status"]["code"]);
  const std::vector<base::Json>& records = list(listed["records"]);
  base::Result<base::Json> changed = base::Json();
  // Code "10", or code "1" with no records, leads to a create. Code "1" with records modifies the
  // first one. Any other code fails with DNSPod's message.
  if (code == "10" || (code == "1" && records.empty())) {
    changed = call("Record.Create", {{"sub_domain", {c.Name}},
                                     {"record_type", {type}},
                                     {"record_line", {"默认"}},
                                     {"value", {address}}});
  } else if (code == "1") {
    const base::Json& first = records.front();
    if (text(first["value"]) == address) return false;
    std::string line = text(first["line_id"]);
    // A record without a line_id falls back to "0".
    if (line.empty()) line = "0";
    changed = call("Record.Modify", {{"record_id", {text(first["id"])}},
                                     {"sub_domain", {c.Name}},
                                     {"record_type", {type}},
                                     {"record_line_id", {line}},
                                     {"value", {address}}});
  } else {
    return base::Error("DNSPod: " + text(listed["status"]["message"]));
  }
  if (!changed.ok()) return std::move(changed).error();
  // Create and modify must themselves report code "1"; a JSON reply with another code is an error.
  if (text((*changed)["status"]["code"]) != "1") return base::Error("DNSPod: " + text((*changed)["status"]["message"]));
  return true;
}

base::Result<bool> Clients::aliyun(const base::Context& ctx, const std::string& type, const std::string& address,
                                   const Config& c) const {
  auto call = [&](const std::string& action, std::map<std::string, std::string> params) -> base::Result<base::Json> {
    // Each call uses a fresh 12-byte nonce, sent as 24 hex characters. If no random bytes can be
    // had, the call fails with that error.
    TRY(std::string nonce, base::RandomBytes(12));
    params["Format"] = "JSON";
    params["Version"] = "2015-01-09";
    params["AccessKeyId"] = c.KeyID;
    params["SignatureMethod"] = "HMAC-SHA1";
    params["Timestamp"] = base::FormatRFC3339(base::Time::Now().UTC());
    params["SignatureVersion"] = "1.0";
    params["SignatureNonce"] = base::HexEncode(nonce);
    params["Action"] = action;
    // Signature must be set last: aliSign reads params, and any parameter added after it would go
    // unsigned.
    params["Signature"] = aliSign(params, c.Secret);
    base::UrlValues q;
    for (const auto& [k, v] : params) q[k] = {v};
    base::HttpRequest req;
    req.url = endpoints_.aliyun + "/?" + base::EncodeQuery(q);
    TRY(base::HttpResponse r, send(*client_, ctx, req, kReplyLimit));
    // Unlike replyJSON, a body that is not JSON fails here with the parser's own error.
    TRY(base::Json reply, base::ParseJson(r.body));
    // A non-empty Code member is taken as a refusal, whatever the HTTP status.
    if (const std::string code = text(reply["Code"]); !code.empty())
      return base::Error("阿里云: " + code + " " + text(reply["Message"]));
    return reply;
  };
  // Looks up by full name and type. Update uses the first record's RecordId with RR as Name, while
  // create also needs the zone as DomainName.
  TRY(base::Json listed, call("DescribeSubDomainRecords", {{"SubDomain", c.fqdn()}, {"Type", type}}));
  const std::vector<base::Json>& records = list(listed["DomainRecords"]["Record"]);
  if (!records.empty()) {
    const base::Json& first = records.front();
    if (text(first["Value"]) == address) return false;
    RETURN_IF_ERROR(call("UpdateDomainRecord", {{"RecordId", text(first["RecordId"])},
                                                        {"RR", c.Name},
                                                        {"Type", type},
                                                        {"Value", address}}));
    return true;
  }
  RETURN_IF_ERROR(
      call("AddDomainRecord", {{"DomainName", c.Zone}, {"RR", c.Name}, {"Type", type}, {"Value", address}}));
  return true;
}

}  // namespace tarvel::ddns
