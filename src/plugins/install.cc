// Install, check and developer keys of the manager, and the package files under the
// plugin directory (install.h).
#include "plugins/install.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/files.h"
#include "plugins/manager.h"
#include "plugins/permissions.h"
#include "plugins/settings.h"

namespace tarvel::plugins {

namespace {

// The lexical form of a slash-separated path: no empty or "." elements, and ".." taking
// away the element before it (at the root, nothing).
std::string cleanPath(std::string_view path) {
  // Example: "a/../../b" gives "../b", because a ".." with nothing before it is kept in a relative
  // path. "/../x" gives "/x", because at the root it is dropped. An empty path, or one that
  // cancels out like "a/..", gives ".".
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Using <= runs one last pass for the element after the final slash. A trailing slash only
  // yields an empty part, which is skipped.
  while (start <= path.size()) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it only when that element is a name. After another ".."
      // it piles up, as in "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A key id a developer may enroll: ^[a-z][a-zA-Z0-9_]{0,39}$ once "-" reads as "_".
bool shortKeyName(std::string_view id) {
  // The length is 1 to 40, and the first character must be a lower-case letter. all_of then checks
  // every character, including the first again, against letters, digits, '_' and '-'. Example:
  // "a.b" fails at the dot and "1ab" fails at once.
  if (id.empty() || id.size() > 40 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::string packagePath(const std::string& dir, std::string_view id, std::string_view version) {
  return base::JoinPath(base::JoinPath(base::JoinPath(dir, "packages"), id), std::string(version) + ".tvx");
}

std::string unpackedDir(const std::string& dir, std::string_view id, std::string_view version) {
  return base::JoinPath(base::JoinPath(base::JoinPath(dir, "unpacked"), id), version);
}

std::string snapshotPath(const std::string& dir, std::string_view id, std::string_view version) {
  return base::JoinPath(base::JoinPath(dir, "snapshots"), fmt::format("{}@{}.json", id, version));
}

std::string plainSnapshotPath(const std::string& dir, std::string_view id) {
  return base::JoinPath(base::JoinPath(dir, "snapshots"), std::string(id) + ".json");
}

// The read is capped at kMaxPackageBytes before Open parses the bytes, and read errors return
// through TRY.
base::Result<Package> openStored(const std::string& dir, std::string_view id, std::string_view version) {
  TRY(std::string bytes,
      base::ReadFileLimited(packagePath(dir, id, version), static_cast<std::size_t>(kMaxPackageBytes)));
  return Open(bytes);
}

base::Status unpack(const std::string& dir, const Package& p) {
  return unpackTo(p, unpackedDir(dir, p.Manifest.ID, p.Manifest.Version));
}

base::Status unpackTo(const Package& p, const std::string& into) {
  // The target is cleaned so that its form matches the cleaned file paths in the prefix check
  // below.
  const std::string target = cleanPath(into);
  // The whole directory is removed first, so files from an earlier unpack of the same version do
  // not linger beside the new ones.
  RETURN_IF_ERROR(base::RemoveAll(target));
  for (const auto& [name, bytes] : p.Files) {
    if (!name.starts_with("runtime/")) continue;
    const std::string path = cleanPath(target + "/" + name);
    // Example: with target /d/unpacked/x/1.0.0, the name "runtime/../../evil" cleans to
    // /d/unpacked/x/evil, which does not start with the target plus "/", so the unpack stops.
    if (!path.starts_with(target + "/")) return base::Error(fmt::format("unsafe path {}", name));
    // Package paths can be nested, so each file's own parent directory is created first.
    RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
    RETURN_IF_ERROR(base::WriteFileAtomic(path, bytes, {.mode = 0700, .dir_mode = 0700}));
  }
  return base::Ok();
}

Staging stagingFor(const std::string& dir, std::string_view id, std::string_view to, std::string_view version,
                   std::string_view previousVersion) {
  // Example: the record is at 1.0.0 and its previous version is 0.9.0. For to = 1.0.0, the staged
  // paths are packages/ID/1.0.0.tvx.staged and unpacked/ID/1.0.0.staged, with beside true. For to
  // = 2.0.0, they are the plain paths of 2.0.0, with beside false.
  Staging s{packagePath(dir, id, to), unpackedDir(dir, id, to), false};
  if (to == version || to == previousVersion) {
    s.package += ".staged";
    s.tree += ".staged";
    s.beside = true;
  }
  return s;
}

// Both paths are removed whatever beside says. A non-beside staging uses a version's own places,
// which the record does not name before the update.
void removeStaged(const Staging& s) {
  (void)base::RemoveAll(s.package);
  (void)base::RemoveAll(s.tree);
}

void removePluginFiles(const std::string& dir, std::string_view id) {
  (void)base::RemoveAll(base::JoinPath(base::JoinPath(dir, "packages"), id));
  (void)base::RemoveAll(base::JoinPath(base::JoinPath(dir, "unpacked"), id));
}

std::vector<Migration> migrations(const Package& p) {
  std::vector<Migration> out;
  // Entries keep the manifest's order. A path that is missing from p.Files, or whose JSON does not
  // decode under the lenient options, is dropped, and the rest move up.
  for (const std::string& path : p.Manifest.Migrations) {
    auto it = p.Files.find(path);
    if (it == p.Files.end()) continue;
    Migration m;
    if (!base::DecodeJson(it->second, m, {.strict = false, .first_value_only = false}).ok()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

void Manager::SetTrustedKeys(KeyTables keys) {
  std::lock_guard<std::mutex> lock(mu_);
  // Check copies trusted_ under the same lock, so a check already running keeps the table it
  // copied.
  trusted_ = std::move(keys);
}

base::Status Manager::EnrollDevKey(std::string_view keyID, std::string_view publicKey) {
  // The flag, the id and the key are all checked before mu_ is taken. The key is stored as the
  // base64 text given, not as its 32 decoded bytes.
  if (!Flags().LocalPluginDevelopment) return base::Error("local plugin development is turned off");
  if (BuiltinKeys().official.contains(keyID) || !shortKeyName(keyID))
    return base::Error("key id must be a short name and not an official key id");
  auto raw = base::Base64Decode(publicKey);
  if (!raw.ok() || raw->size() != 32) return base::Error("public key must be a base64 ed25519 key");
  std::lock_guard<std::mutex> lock(mu_);
  // Enrolling again under the same id replaces the stored key.
  doc_.DevKeys[std::string(keyID)] = std::string(publicKey);
  if (base::Status st = commitLocked(""); !st.ok()) return st.error().Wrap("could not save the key");
  return base::Ok();
}

// Unlike enrolling, this does not depend on the local-development flag. It returns false for an id
// that was never enrolled.
bool Manager::UnenrollDevKey(std::string_view keyID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = doc_.DevKeys.find(std::string(keyID));
  if (it == doc_.DevKeys.end()) return false;
  doc_.DevKeys.erase(it);
  saveLocked();
  return true;
}

std::map<std::string, std::string> Manager::DevKeys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return doc_.DevKeys;
}

// Dev keys, flags and trusted keys are copied under mu_, and the lock is released before the slow
// Open and Verify work. Open and Verify failures both come back as kErrPackage. Otherwise the
// result holds the package and a list of incompatibilities, where an empty list means compatible.
CheckResult Manager::Check(std::string_view bytes) const {
  CheckResult out;
  KeyTable keys;
  plugins::Flags flags;
  KeyTables trusted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keys.insert(doc_.DevKeys.begin(), doc_.DevKeys.end());
    flags = flags_;
    trusted = trusted_;
  }
  auto opened = Open(bytes);
  if (!opened.ok()) {
    out.Status = OpStatus(kErrPackage, opened.error().message());
    return out;
  }
  auto pkg = std::make_shared<Package>(std::move(opened).value());
  if (base::Status st = pkg->Verify(keys, flags.LocalPluginDevelopment, flags.CommunityPlugins, trusted); !st.ok()) {
    out.Status = OpStatus(kErrPackage, st.error().message());
    return out;
  }
  std::map<std::string, std::string> others = Versions();
  // The installed version of this same id is left out, so an update is not judged against the
  // version it replaces.
  others.erase(pkg->Manifest.ID);
  out.Incompatible = Compatible(host_, others, pkg->Manifest);
  out.Package = std::move(pkg);
  return out;
}

InstallResult Manager::Install(const base::Context& ctx, std::string_view bytes, InstallOptions options) {
  // Every refusal carries an empty Installed record.
  auto refuse = [](OpStatus st) { return InstallResult{Installed{}, std::move(st)}; };
  // The refusals come in a fixed order: platform flag, package check, compatibility, permission
  // review, optional grants, tier, then settings. Each returns before any lock is taken or file is
  // written.
  if (!Flags().PluginPlatform) return refuse(OpStatus(kErrFlag, "the plugin platform is turned off"));
  CheckResult checked = Check(bytes);
  if (!checked.Status.ok()) return refuse(std::move(checked.Status));
  const std::shared_ptr<const Package> pkg = checked.Package;
  const Manifest& mf = pkg->Manifest;
  const std::string& id = mf.ID;
  // A developer-signed package is always recorded as local development, whatever Source the caller
  // passed.
  if (pkg->Tier == kTierLocalDevelopment) options.Source = std::string(kSourceLocalDev);
  if (!checked.Incompatible.empty()) {
    InstallError e{std::string(kErrCompatibility), "not compatible with this Tarvel", checked.Incompatible, {}};
    return refuse(std::move(e));
  }
  // Review is needed only when the manifest has required permissions. The refusal lists them so
  // they can be shown for approval.
  if (!options.ApproveRequired && !mf.Permissions.Required.empty()) {
    InstallError e{std::string(kErrPermissionReview), "the required permissions must be reviewed and accepted", {},
                   mf.Permissions.Required};
    return refuse(std::move(e));
  }
  // The grant starts with every required permission. Each requested optional one must be declared
  // optional, or the whole install is refused. Example: requesting presence.read, network.control
  // and storage.admin without experimental actions grants the two required permissions plus
  // presence.read.
  std::vector<std::string> granted = mf.Permissions.Required;
  const bool experimental = Flags().ExperimentalPluginActions;
  for (const std::string& perm : options.GrantOptional) {
    if (!has(mf.Permissions.Optional, perm))
      return refuse(OpStatus(kErrPermissionReview, perm + " is not an optional permission of this plugin"));
    // Optional permissions this hub does not give are left out without a word.
    if (neverGrantedPermissions().contains(perm) ||
        (!experimental && experimentalActionPermissions().contains(perm)))
      continue;
    granted.push_back(perm);
  }
  if (base::Status st = tierAllows(mf, pkg->Tier); !st.ok())
    return refuse(OpStatus(st.error().code(), st.error().message()));
  auto settings = checkSettings(options.Settings, AllowLoopbackLAN.load(), mf);
  if (!settings.ok()) return refuse(OpStatus(kErrConfiguration, settings.error().message()));

  // From here to the record, the journal entry says an install is under way, and no
  // other lifecycle operation of this plugin runs.
  auto op = opLock(id);
  // The lock is held until Install returns, including the Enable call at the end. That Enable
  // takes the same lock again, which a recursive mutex allows.
  std::lock_guard<std::recursive_mutex> opGuard(*op);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The existence check and the journal entry are made in one hold of mu_. Because the op lock
    // is already held, a second install of the same id sees the first one's record here.
    if (recordLocked(id) != nullptr) return refuse(OpStatus(kErrExists, id + " is already installed (update it instead)"));
    doc_.Journal.push_back(JournalEntry{"install", id, "", mf.Version, "staged", now(), std::nullopt});
    saveLocked();
  }
  // The clean-up undoes everything Install may have put down for this id: files, record, cached
  // package and every journal entry. It then saves the result.
  auto cleanUp = [&] {
    removePluginFiles(dir_, id);
    std::lock_guard<std::mutex> lock(mu_);
    doc_.Plugins.erase(id);
    packages_.erase(id);
    std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
    saveLocked();
  };
  // The package is written with mode 0600 and its directories with 0700, before unpack runs.
  if (base::Status st = base::WriteFileAtomic(packagePath(dir_, id, mf.Version), bytes, {.mode = 0600, .dir_mode = 0700});
      !st.ok()) {
    cleanUp();
    return refuse(OpStatus(kErrPackage, "could not store the package: " + st.error().message()));
  }
  if (base::Status st = unpack(dir_, *pkg); !st.ok()) {
    cleanUp();
    return refuse(OpStatus(kErrPackage, st.error().message()));
  }

  // The private storage at the manifest's schema. A store that holds data and cannot be
  // migrated keeps its version (and says so in the plugin's log); only an empty one is
  // stamped with the new version.
  if (mf.Storage.SchemaVersion > 1) {
    plugins::Storage store(dir_, id, storageQuota(mf.Storage.QuotaKB));
    auto migrated = store.Migrate(migrations(*pkg), mf.Storage.SchemaVersion);
    // The warning is logged only when three things are all true: Migrate failed, the store is not
    // already at the target schema, and Stamp also failed. It reports the version the store still
    // has.
    if (!migrated.ok() && store.SchemaVersion() != mf.Storage.SchemaVersion &&
        !store.Stamp(mf.Storage.SchemaVersion).ok())
      Log(id, mf.Version, "warn",
          fmt::format("storage kept at schema {}: {}", store.SchemaVersion(), migrated.error().message()), "install");
  }

  Installed rec;
  rec.ID = id;
  rec.Version = mf.Version;
  rec.Tier = pkg->Tier;
  rec.Source = options.Source.empty() ? std::string(kSourceStore) : options.Source;
  rec.State = std::string(kDiscovered);
  rec.Granted = std::move(granted);
  rec.Settings = std::move(settings).value();
  rec.Health = "stopped";
  rec.PackageHash = pkg->Hash;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // InstalledAt and UpdatedAt share one timestamp. The record moves from discovered through
    // validated to installed, so the first state saved is INSTALLED, and moveState's results are
    // not checked.
    rec.InstalledAt = rec.UpdatedAt = now();
    (void)moveState(rec, kValidated, rec.InstalledAt);
    (void)moveState(rec, kInstalled, rec.InstalledAt);
    doc_.Plugins[id] = rec;
    packages_[id] = pkg;
    // The journal entry is dropped in the same save that adds the record, so state.json never
    // holds both.
    std::erase_if(doc_.Journal, [&](const JournalEntry& e) { return e.ID == id; });
    saveLocked();
  }
  Log(id, mf.Version, "info", fmt::format("installed ({}, {})", rec.Tier, rec.Source), "install");
  if (!options.Enable) return InstallResult{rec, OpStatus()};
  // Enable may change the record, so it is read again. The local copy is used only when Get finds
  // nothing, and Enable's status is returned even when the install itself succeeded.
  OpStatus st = Enable(ctx, id);
  return InstallResult{Get(id).value_or(rec), std::move(st)};
}

}  // namespace tarvel::plugins
