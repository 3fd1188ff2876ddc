/*
 * Keeps the family members in the members file as {"members": [...]}, reading the whole file again
 * for each operation instead of holding it in memory. Every change goes through loadMembers, a
 * check or edit, and saveMembers under member_mu_, so two changes never interleave; saveMembers
 * sorts by creation time and, when the load found the file unreadable or undecodable, sets the old
 * file aside before writing. Incoming access settings pass checkAccess, which also fills in
 * Sensitive, and names pass validMemberName and a case-folded clash check against the admin and
 * the other members. Readers get MemberInfo or Access copies, where an absent Sensitive reads as
 * true.
 */
#include "auth/members.h"

#include <algorithm>
#include <mutex>

#include "auth/auth.h"
#include "auth/password.h"
#include "base/files.h"
#include "base/text.h"

namespace tarvel::auth {

namespace {

using base::Error;
using base::Result;
using base::Status;

// Each helper builds a fresh coded error from the shared code and message constants.
Error errBadName() { return Error::Code(std::string(kErrBadName), std::string(kMsgBadName)); }
Error errNameTaken() { return Error::Code(std::string(kErrNameTaken), std::string(kMsgNameTaken)); }
Error errBadAccess(std::string_view msg) { return Error::Code(std::string(kErrBadAccess), std::string(msg)); }

// The access keys, shared by a stored record (inline) and a request body.
void accessFields(base::JsonRecord& r, MemberAccess& a) {
  // Every key is left out when empty, so a stored record carries only the access settings that
  // were set.
  r.Field("guest", a.Guest, base::kJsonOmitEmpty)
      .Field("rooms", a.Rooms, base::kJsonOmitEmpty)
      .Field("devices", a.Devices, base::kJsonOmitEmpty)
      .Field("sensitive", a.Sensitive, base::kJsonOmitEmpty)
      .Field("expiresAt", a.ExpiresAt, base::kJsonOmitEmpty)
      .Field("hours", a.Hours, base::kJsonOmitEmpty)
      .Field("limits", a.Limits, base::kJsonOmitEmpty);
}

// Members is optional so that an object without a "members" key can be told from one with an empty
// list; decodeMembers refuses the first.
struct MembersDoc {
  std::optional<std::vector<Member>> Members;
};
void jsonFields(base::JsonRecord& r, MembersDoc& m) { r.Name("auth.membersFile").Field("members", m.Members); }

// The end is exclusive: a member whose ExpiresAt equals now has already ended, and one with no
// ExpiresAt never ends.
bool ended(const MemberAccess& a, const base::Time& now) { return a.ExpiresAt && !(now < *a.ExpiresAt); }

// Exact, case-sensitive match, unlike the case-folded clash check in AddMemberWith.
std::vector<Member>::iterator findExact(std::vector<Member>& members, std::string_view name) {
  return std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.Name == name; });
}

Status checkPasswordLength(std::string_view password) {
  // Counts bytes, not characters: 8 to 256 bytes pass.
  if (password.size() < 8 || password.size() > 256) return ErrPasswordLength();
  return base::Ok();
}

}  // namespace

void jsonFields(base::JsonRecord& r, Hours& h) {
  r.Name("auth.Hours")
      .Field("from", h.From)
      .Field("to", h.To)
      .Field("days", h.Days, base::kJsonOmitEmpty)
      .Field("offAtEnd", h.OffAtEnd, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, UsageLimit& l) {
  r.Name("auth.UsageLimit")
      .Field("device", l.Device)
      .Field("dailyMinutes", l.DailyMinutes)
      .Field("offAtLimit", l.OffAtLimit, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, MemberAccess& a) {
  r.Name("auth.MemberAccess");
  accessFields(r, a);
}

void jsonFields(base::JsonRecord& r, Member& m) {
  r.Name("auth.Member").Field("name", m.Name).Field("hash", m.Hash).Field("createdAt", m.CreatedAt);
  accessFields(r, m.Access);
}

void jsonFields(base::JsonRecord& r, MemberInfo& m) {
  r.Name("auth.MemberInfo")
      .Field("name", m.Name)
      .Field("createdAt", m.CreatedAt)
      .Field("guest", m.Guest)
      .Field("rooms", m.Rooms)
      .Field("devices", m.Devices)
      .Field("sensitive", m.Sensitive)
      .Field("expiresAt", m.ExpiresAt, base::kJsonOmitEmpty)
      .Field("expired", m.Expired)
      .Field("hours", m.Hours, base::kJsonOmitEmpty)
      .Field("limits", m.Limits, base::kJsonOmitEmpty);
}

// An absent Sensitive counts as true here, as in InfoOf.
Access AccessOf(const MemberAccess& a) {
  Access out;
  out.Guest = a.Guest;
  out.Rooms = a.Rooms;
  out.Devices = a.Devices;
  out.Sensitive = a.Sensitive.value_or(true);
  out.ExpiresAt = a.ExpiresAt;
  out.Hours = a.Hours;
  out.Limits = a.Limits;
  return out;
}

MemberInfo InfoOf(const Member& m, const base::Time& now) {
  MemberInfo i;
  i.Name = m.Name;
  i.CreatedAt = m.CreatedAt;
  i.Guest = m.Access.Guest;
  i.Rooms = m.Access.Rooms;
  i.Devices = m.Access.Devices;
  i.Sensitive = m.Access.Sensitive.value_or(true);
  i.ExpiresAt = m.Access.ExpiresAt;
  // Expired is judged against the now passed in, by the same exclusive rule as ended.
  i.Expired = ended(m.Access, now);
  i.Hours = m.Access.Hours;
  i.Limits = m.Access.Limits;
  return i;
}

// Outer space is trimmed first, and the rest is decoded rune by rune so kMaxMemberName counts
// characters, not bytes. Example: "ab-1" passes with a count of 4, "a b" fails on the inner space,
// and "" or "   " fails because the count stays 0.
bool validMemberName(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  std::size_t count = 0;
  while (!s.empty()) {
    // An invalid byte decodes as U+FFFD, which is neither a letter nor a digit.
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.size);
    if (++count > kMaxMemberName) return false;
    bool ok = r.rune == '-' || r.rune == '.' || r.rune == '_' || base::IsLetter(r.rune) || base::IsDigit(r.rune);
    if (!ok) return false;
  }
  return count > 0;
}

Status checkAccess(MemberAccess& a, const base::Time& now) {
  for (const UsageLimit& l : a.Limits) {
    // Every limit needs a device and a daily minute count from 1 to kMaxDailyMinutes; this runs
    // before the size checks.
    if (l.Device.empty() || l.DailyMinutes < 1 || l.DailyMinutes > kMaxDailyMinutes) return errBadAccess(kMsgBadLimit);
  }
  // A guest must have an expiry strictly in the future; a non-guest passes whatever its expiry.
  bool guest_ok = !a.Guest || (a.ExpiresAt && now < *a.ExpiresAt);
  if (a.Limits.size() > kMaxLimits || a.Rooms.size() + a.Devices.size() > kMaxMemberIDs ||
      (a.Hours && !Valid(*a.Hours)) || !guest_ok)
    return errBadAccess(kMsgBadAccess);
  // A record saved after this check always has Sensitive set, false when the request left it out,
  // while a stored record lacking the key still reads as true through AccessOf and InfoOf.
  if (!a.Sensitive) a.Sensitive = false;
  return base::Ok();
}

Result<std::vector<Member>> decodeMembers(std::string_view bytes) {
  MembersDoc doc;
  base::JsonDecoder d;
  RETURN_IF_ERROR(d.Decode(bytes, doc));
  // A document decoded without the key is refused as not a members file.
  if (!doc.Members) return Error("not a members file");
  return std::move(*doc.Members);
}

std::string encodeMembers(const std::vector<Member>& members) {
  base::JsonWriter w(base::kJsonTool);
  w.BeginObject();
  w.Field("members", members);
  w.EndObject();
  // Member records hold only texts, booleans, whole numbers and times, so nothing
  // here can fail to encode.
  return *w.Finish();
}

// No members file configured, or any read or decode failure, gives an empty list; nothing is set
// aside here.
std::vector<MemberInfo> Authenticator::Members() const {
  std::vector<MemberInfo> out;
  if (cfg_.MembersFile.empty()) return out;
  auto bytes = base::ReadFileLimited(cfg_.MembersFile, kMembersFileLimit);
  if (!bytes.ok()) return out;
  auto members = decodeMembers(*bytes);
  if (!members.ok()) return out;
  base::Time t = base::Time::FromSys(now());
  for (const Member& m : *members) out.push_back(InfoOf(m, t));
  return out;
}

// Every path shown returns a list: an absent file is an empty one, and any other read or decode
// failure also gives an empty list with *damaged set, so a save that follows writes only the
// members added or changed by that call.
Result<std::vector<Member>> Authenticator::loadMembers(bool* damaged) const {
  *damaged = false;
  auto bytes = base::ReadFileLimited(cfg_.MembersFile, kMembersFileLimit);
  if (!bytes.ok()) {
    if (base::IsNotExist(bytes.error())) return std::vector<Member>{};
    *damaged = true;
    return std::vector<Member>{};
  }
  auto members = decodeMembers(*bytes);
  if (!members.ok()) {
    *damaged = true;
    return std::vector<Member>{};
  }
  return members;
}

Status Authenticator::saveMembers(std::vector<Member> members, bool damaged) {
  // stable_sort keeps file order among equal creation times, so the file stays in creation order.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.CreatedAt < b.CreatedAt; });
  // A file that could not be read or decoded held members we could not see; keep it
  // for a person to look at rather than replacing it.
  if (damaged && base::Exists(cfg_.MembersFile)) base::KeepDamaged(cfg_.MembersFile);
  return WriteSecretFile(cfg_.MembersFile, encodeMembers(members), "the family members");
}

// Checks run in this order: access, a members file configured, the name, a case-folded clash with
// the admin name, then password length; so a bad access is reported even where members are
// unsupported.
Status Authenticator::AddMemberWith(std::string_view name, std::string_view password, auth::MemberAccess access) {
  base::Time t = base::Time::FromSys(now());
  RETURN_IF_ERROR(checkAccess(access, t));
  if (cfg_.MembersFile.empty()) return Error::Code(std::string(kErrUnsupported), std::string(kMsgUnsupported));
  // The stored name is the trimmed one, and every clash check uses it.
  std::string trimmed(base::TrimSpace(name));
  if (!validMemberName(trimmed)) return errBadName();
  if (base::EqualFold(trimmed, cfg_.AdminUser)) return errNameTaken();
  RETURN_IF_ERROR(checkPasswordLength(password));

  auto taken = [&](const std::vector<Member>& members) {
    return std::any_of(members.begin(), members.end(),
                       [&](const Member& m) { return base::EqualFold(m.Name, trimmed); });
  };
  Error too_many = Error::Code(std::string(kErrTooManyMembers), std::string(kMsgTooMany));
  {
    // A first look without the lock spares the costly hash for the plain refusals;
    // the look under the lock below is the one that counts.
    bool damaged = false;
    TRY(std::vector<Member> members, loadMembers(&damaged));
    if (members.size() >= kMaxMembers) return too_many;
    if (taken(members)) return errNameTaken();
  }
  // The costly hash runs outside member_mu_, so other member changes do not wait for it.
  TRY(std::string hash, HashPassword(password, hash_iterations));

  std::lock_guard<std::mutex> lock(member_mu_);
  bool damaged = false;
  // The file is read again under the lock because another change may have written it since the
  // first look.
  TRY(std::vector<Member> members, loadMembers(&damaged));
  if (members.size() >= kMaxMembers) return too_many;
  if (taken(members)) return errNameTaken();
  // CreatedAt is a fresh now, taken after the hash, not t.
  members.push_back(Member{trimmed, std::move(hash), base::Time::FromSys(now()), std::move(access)});
  return saveMembers(std::move(members), damaged);
}

Status Authenticator::changeMember(
    std::string_view name, const std::function<void(std::vector<Member>&, std::vector<Member>::iterator)>& change) {
  // With no members file no member can exist, so this reports no such member.
  if (cfg_.MembersFile.empty()) return ErrNoMember();
  std::lock_guard<std::mutex> lock(member_mu_);
  bool damaged = false;
  TRY(std::vector<Member> members, loadMembers(&damaged));
  auto it = findExact(members, name);
  if (it == members.end()) return ErrNoMember();
  // The change edits the loaded copy under the lock, and saving rewrites the whole file.
  change(members, it);
  return saveMembers(std::move(members), damaged);
}

Status Authenticator::SetMemberPassword(std::string_view name, std::string_view password) {
  RETURN_IF_ERROR(checkPasswordLength(password));
  if (cfg_.MembersFile.empty()) return ErrNoMember();
  // The hash is made before the lock is taken and before the name is looked up.
  TRY(std::string hash, HashPassword(password, hash_iterations));
  return changeMember(name, [&](std::vector<Member>&, std::vector<Member>::iterator it) { it->Hash = std::move(hash); });
}

Status Authenticator::SetMemberAccess(std::string_view name, auth::MemberAccess access) {
  // checkAccess fills in Sensitive on the copy that is then stored.
  RETURN_IF_ERROR(checkAccess(access, base::Time::FromSys(now())));
  return changeMember(name,
                      [&](std::vector<Member>&, std::vector<Member>::iterator it) { it->Access = std::move(access); });
}

Status Authenticator::RemoveMember(std::string_view name) {
  // erase runs inside changeMember while the iterator from findExact is still valid.
  return changeMember(name, [](std::vector<Member>& members, std::vector<Member>::iterator it) { members.erase(it); });
}

Result<Cookie> Authenticator::GuestSession(const base::Request& req, std::string_view name) {
  std::optional<Member> m = findMember(name);
  // A missing member and a non-guest get the same credentials error, so the two cannot be told
  // apart from the answer.
  if (!m || !m->Access.Guest) return ErrInvalidCredentials();
  // Only a guest whose expiry has passed gets the distinct ErrGuestEnded.
  if (ended(m->Access, base::Time::FromSys(now()))) return ErrGuestEnded();
  return sessionFor(req, name);
}

}  // namespace tarvel::auth
