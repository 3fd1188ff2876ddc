// The ways to reach the home from outside, below the routes: the owner's recorded outside
// addresses and the own domain for which HTTPS was asked ("remote_access.json"), the rule
// that turns a typed address into the stored form, and the address of this computer in
// its Tailscale network.
//
// AddressBook holds the document: it reads the file once, on first use, and afterwards
// only its copy in memory; every save replaces the copy first and then rewrites the file
// whole. A book without a file keeps the document in memory only.
//
// Thread-safe: AddressBook takes its one lock for every load and save, file access
// included; the free functions keep no state.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::remote {

inline constexpr const char kAccessFile[] = "remote_access.json";

// One outside address. Via is "cloudflare", "domain" or "other" when the owner recorded
// it, "tailscale" for the address derived from the Tailscale status (never stored).
struct Address {
  std::string Via;
  std::string URL;  // the normalised address (NormalURL)
  base::Time At;    // when it was recorded; zero for a derived address
};
void jsonFields(base::JsonRecord& r, Address& a);

// The stored document. Addresses keep the order in which they were recorded, at most one
// per kind; a stored null reads as none.
struct Doc {
  std::vector<Address> Addresses;
  std::string Domain;  // the own domain for which HTTPS was last asked; left out when empty
};
void jsonFields(base::JsonRecord& r, Doc& d);

// The stored form of an address: trimmed, "https://" put in front when there is no
// "://", then scheme (http or https), "://", host with its port and path, every trailing
// "/" removed. Empty when the text is no such address: another scheme, no host, user
// information, a query or a fragment.
std::string NormalURL(std::string_view text);

// The address of this computer in its Tailscale network from the status the Tailscale
// component reports: "http://" and the DNS name without its one trailing dot, else
// "http://" and the first of its addresses; empty without a status, when its state is
// not "Running" or when it names neither.
std::string TailscaleURL(const base::Json* status);

class AddressBook {
 public:
  // path "" keeps the document in memory only, and then every save succeeds.
  explicit AddressBook(std::string path) : path_(std::move(path)) {}

  // A copy of the document. The first call reads the file; a missing, unreadable or
  // undecodable file gives an empty document.
  Doc Load();
  // Replaces the document and writes the file (two-space indent, mode 0600, durably);
  // the write's error, with the new document kept in memory all the same.
  base::Status Save(Doc doc);

 private:
  void loadLocked();

  const std::string path_;
  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_
  Doc doc_;              // guarded by mu_
};

}  // namespace tarvel::remote
