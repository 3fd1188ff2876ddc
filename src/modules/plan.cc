/*
 * Works out an install-or-remove plan from a catalog, the presence sets, host facts and a request,
 * and binds the JSON keys of the plan's types. A Planner holds one run. Run first collects the
 * present set, then removals fixes the removal set by cascading or by reporting dependents. Next
 * add walks each requested component and its requirements recursively into install_. Afterwards
 * Run drops recommends that are being installed, checks conflicts on the final set, orders
 * installs by the catalog's dependency order, applies per-component hardware checks and the
 * whole-plan disk and memory budgets, and sets OK.
 */
#include "modules/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tarvel::modules {

// Binds each Host field to its camelCase JSON key under the record name modules.Host; the
// overloads below do the same for each plan type.
void jsonFields(base::JsonRecord& r, Host& h) {
  r.Name("modules.Host")
      .Field("known", h.Known)
      .Field("arch", h.Arch)
      .Field("ramMB", h.RAMMB)
      .Field("freeGB", h.FreeGB)
      .Field("dataDisks", h.DataDisks)
      .Field("nics", h.NICs)
      .Field("virtualization", h.Virtualization);
}

void jsonFields(base::JsonRecord& r, Request& q) {
  r.Name("modules.Request")
      .Field("add", q.Add)
      .Field("remove", q.Remove)
      .Field("choices", q.Choices)
      .Field("cascade", q.Cascade);
}

// By is left out of the JSON when empty, so a directly requested change has no by key.
void jsonFields(base::JsonRecord& r, Change& c) {
  r.Name("modules.Change")
      .Field("id", c.ID)
      .Field("name", c.Name)
      .Field("reason", c.Reason)
      .Field("by", c.By, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Option& o) {
  r.Name("modules.Option").Field("id", o.ID).Field("name", o.Name).Field("available", o.Available).Field("present", o.Present);
}

void jsonFields(base::JsonRecord& r, Choice& c) {
  r.Name("modules.Choice")
      .Field("key", c.Key)
      .Field("for", c.For)
      .Field("purpose", c.Purpose, base::kJsonOmitEmpty)
      .Field("options", c.Options);
}

void jsonFields(base::JsonRecord& r, Problem& p) {
  r.Name("modules.Problem")
      .Field("module", p.Module)
      .Field("code", p.Code)
      .Field("blocking", p.Blocking)
      .Field("text", p.Text);
}

void jsonFields(base::JsonRecord& r, Plan& p) {
  r.Name("modules.Plan")
      .Field("ok", p.OK)
      .Field("install", p.Install)
      .Field("remove", p.Remove)
      .Field("recommends", p.Recommends)
      .Field("choices", p.Choices)
      .Field("problems", p.Problems)
      .Field("notices", p.Notices)
      .Field("final", p.Final)
      .Field("downloadMB", p.DownloadMB)
      .Field("ramMB", p.RAMMB)
      .Field("diskGB", p.DiskGB);
}

namespace {

// n / d rounded to nearest, halves to even (n, d > 0): how printf rounds a quotient that
// a power of two divides exactly.
std::int64_t roundHalfEven(std::int64_t n, std::int64_t d) {
  // Example: n=11600, d=1024 gives q=11, r=336, and 2r=672 < 1024 keeps 11. With n=2560, r=512 is
  // exactly half and q=2 is even, so it stays 2; with n=1536, q=1 is odd and becomes 2.
  std::int64_t q = n / d, r = n % d;
  if (2 * r > d || (2 * r == d && q % 2 == 1)) q++;
  return q;
}

}  // namespace

// Example: 1160 MB gives tenths = roundHalfEven(11600, 1024) = 11, printed as 1.1 GB, while 1023
// MB stays in MB.
std::string mb(std::int64_t megabytes) {
  if (megabytes < 1024) return fmt::format("{} MB", megabytes);
  const std::int64_t tenths = roundHalfEven(megabytes * 10, 1024);
  return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

// Example: 7468 MB is 7 remainder 300, under half of 1024, so 7 GB; 2560 MB is exactly 2.5 and
// rounds to the even 2.
std::string wholeGB(std::int64_t megabytes) { return fmt::format("{} GB", roundHalfEven(megabytes, 1024)); }

namespace {

// A missing key counts as false, the same as a key mapped to false.
bool isTrue(const std::map<std::string, bool>& m, const std::string& k) {
  auto it = m.find(k);
  return it != m.end() && it->second;
}

// Pairs the English and Chinese texts under the keys en and zh.
Text both(std::string en, std::string zh) { return Text{{"en", std::move(en)}, {"zh", std::move(zh)}}; }

// One run of the planner: the sets it builds up while it walks the request.
class Planner {
 public:
  // Keeps references to all four inputs, so they must outlive the Planner; Catalog::Plan uses it
  // within a single expression.
  Planner(const Catalog& c, const Presence& in, const Host& host, const Request& req)
      : c_(c), in_(in), host_(host), req_(req) {}

  Plan Run();

 private:
  std::string en(const std::string& id) const { return In(c_.name(id), "en"); }
  std::string zh(const std::string& id) const { return In(c_.name(id), "zh"); }
  // A reference with the external prefix is looked up in External without that prefix. Any other
  // id counts when present here or provided elsewhere. present_ still includes components being
  // removed, so callers pair this with a removal_ check.
  bool satisfied(const std::string& ref) const {
    if (ref.rfind(kExternalPrefix, 0) == 0) return isTrue(in_.External, ref.substr(kExternalPrefix.size()));
    return present_.contains(ref) || isTrue(in_.Elsewhere, ref);
  }
  void problem(std::string module, std::string code, bool blocking, Text text) {
    plan_.Problems.push_back({std::move(module), std::move(code), blocking, std::move(text)});
  }
  void unknown(const std::string& id) {
    problem(id, "unknown", true, both("Unknown component " + id, "未知组件 " + id));
  }
  void removals();
  void add(const std::string& id, const std::string& reason, const std::string& by);
  void hardware(const Module& m, std::int64_t& diskNeed);

  const Catalog& c_;
  const Presence& in_;
  const Host& host_;
  const Request& req_;
  // The plan being built. Run moves it out at the end, so each Planner runs once.
  Plan plan_;
  // Ids mapped to true in Presence.Present, filled at the start of Run and not changed after.
  std::set<std::string> present_;
  // Components this plan removes, whether requested or cascaded; add and Run read it to treat them
  // as gone.
  std::set<std::string> removal_;
  // Components to install, keyed by id, each with its reason and the components that need it. A
  // later request for the same id only adds a cause.
  std::map<std::string, Change> install_;
};

// Unknown or required components in the request become blocking problems. One that is not present
// is skipped without a word, and a duplicate is dropped by the set insert.
void Planner::removals() {
  for (const std::string& id : req_.Remove) {
    const Module* m = c_.Find(id);
    if (m == nullptr) {
      unknown(id);
    } else if (m->Tier == "required") {
      problem(id, "required", true,
              both(en(id) + " is required and cannot be removed", zh(id) + " 是必需的，不能卸载"));
    } else if (present_.contains(id) && removal_.insert(id).second) {
      plan_.Remove.push_back({id, m->Name, "requested", {}});
    }
  }
  // Repeats until a pass adds nothing. Each pass recomputes what remains after the removal set and
  // asks the catalog which remaining components depend on each removal, so dependents of cascaded
  // components are found in later passes.
  for (bool added = true; added;) {
    added = false;
    std::map<std::string, bool> remaining;
    for (const std::string& id : present_)
      if (!removal_.contains(id)) remaining[id] = true;
    // Copies the ids first, because the loop below appends to plan_.Remove while walking them.
    std::vector<std::string> removing;
    for (const Change& r : plan_.Remove) removing.push_back(r.ID);
    for (const std::string& f : removing) {
      // A component also provided elsewhere keeps its dependents satisfied, so removing it here
      // leaves them alone.
      if (isTrue(in_.Elsewhere, f)) continue;
      for (const std::string& n : c_.Dependents(f, remaining, in_.External)) {
        if (removal_.contains(n)) continue;
        if (req_.Cascade) {
          removal_.insert(n);
          plan_.Remove.push_back({n, c_.name(n), "dependent", {f}});
          plan_.Notices.push_back(both(en(n) + " needs " + en(f) + ", so it is removed too.",
                                       zh(n) + " 依赖 " + zh(f) + "，所以会一起卸载。"));
          added = true;
        } else {
          problem(f, "in_use", true,
                  both(en(f) + " is used by " + en(n) + ": remove " + en(n) + " first, or remove both",
                       zh(f) + " 正在被 " + zh(n) + " 使用：需要先卸载 " + zh(n) + "，或者一起卸载"));
        }
      }
    }
  }
}

// Recursive. An id that is satisfied and not being removed is skipped, and one already planned
// only gains a cause. Otherwise the id is entered in install_ before its requirements are walked,
// which stops a cycle from recursing forever.
void Planner::add(const std::string& id, const std::string& reason, const std::string& by) {
  const Module* m = c_.Find(id);
  if (m == nullptr) return unknown(id);
  if (satisfied(id) && !removal_.contains(id)) return;
  if (auto it = install_.find(id); it != install_.end()) {
    std::vector<std::string>& bys = it->second.By;
    // An empty by (a direct request) adds no cause, and a repeated cause is stored once. Example:
    // Add nas then nvr gives nas/requested with by nvr.
    if (!by.empty() && std::find(bys.begin(), bys.end(), by) == bys.end()) bys.push_back(by);
    return;
  }
  // An id that is in the removal set and not yet planned blocks the plan, and the text names by as
  // the component that needs it.
  if (removal_.contains(id))
    return problem(id, "removing_needed", true,
                   both(en(by) + " needs " + en(id) + ", which this change removes",
                        zh(by) + " 需要 " + zh(id) + "，但这次改动要卸载它"));
  // Unavailable components block, with the catalog's reason in both languages.
  if (!m->IsAvailable())
    return problem(id, "unavailable", true,
                   both(en(id) + ": " + In(m->UnavailableReason, "en"),
                        zh(id) + "：" + In(m->UnavailableReason, "zh")));
  Change ch{id, m->Name, reason, {}};
  if (!by.empty()) ch.By.push_back(by);
  install_.emplace(id, std::move(ch));
  // Plain requirements are added, with this component as their cause, before its one-of groups are
  // judged, so a group member already pulled in counts.
  for (const std::string& ref : m->Requires) add(ref, "required", id);
  // A group is settled when any member is planned, or is satisfied and not being removed.
  // Otherwise the request's answer for key '<id>:<g>' is used, but only if it names a member of
  // the group; for instance, the first group of gw has key gw:0.
  for (std::size_t g = 0; g < m->RequiresOneOf.size(); ++g) {
    const std::vector<std::string>& group = m->RequiresOneOf[g];
    const bool done = std::any_of(group.begin(), group.end(), [&](const std::string& ref) {
      return install_.contains(ref) || (satisfied(ref) && !removal_.contains(ref));
    });
    if (done) continue;
    const std::string key = fmt::format("{}:{}", id, g);
    auto answer = req_.Choices.find(key);
    if (answer != req_.Choices.end() && std::find(group.begin(), group.end(), answer->second) != group.end()) {
      const std::string& pick = answer->second;
      // Choosing an outside provider installs nothing. It adds a non-blocking external_missing
      // problem, because a provider already found would have settled the group.
      if (pick.rfind(kExternalPrefix, 0) == 0) {
        const Text provider = c_.name(pick);
        problem(id, "external_missing", false,
                both("Tarvel has not found " + In(provider, "en") + " yet: connect it before using this.",
                     "Tarvel 还没有找到" + In(provider, "zh") + "：使用前请先连接。"));
      } else {
        add(pick, "chosen", id);
      }
      continue;
    }
    // With no valid answer the group becomes an open Choice. Ids missing from the catalog, such as
    // outside providers, count as available, and each option is marked present when satisfied. Any
    // open Choice makes the plan not OK.
    Choice choice{key, id, m->OneOfFor, {}};
    for (const std::string& ref : group) {
      const Module* om = c_.Find(ref);
      choice.Options.push_back({ref, c_.name(ref), om == nullptr || om->IsAvailable(), satisfied(ref)});
    }
    plan_.Choices.push_back(std::move(choice));
  }
  // Recommendations not yet satisfied are listed with this component as cause; Run later drops the
  // ones that end up installed.
  for (const std::string& ref : m->Recommends)
    if (!satisfied(ref)) plan_.Recommends.push_back({ref, c_.name(ref), "recommended", {id}});
}

// Disk need is summed even for an unknown host. The checks below run only on known hardware, and
// an empty Arch list allows any processor.
void Planner::hardware(const Module& m, std::int64_t& diskNeed) {
  diskNeed += m.DiskGB;
  if (!host_.Known) return;
  const std::string& id = m.ID;
  const Hardware& hw = m.Hardware;
  if (!hw.Arch.empty() && std::find(hw.Arch.begin(), hw.Arch.end(), host_.Arch) == hw.Arch.end())
    problem(id, "arch", true,
            both(en(id) + " is not available for this processor (" + host_.Arch + ")",
                 zh(id) + " 不支持这台电脑的处理器（" + host_.Arch + "）"));
  const std::string memory = wholeGB(host_.RAMMB);
  // Memory may fall up to 10% short before a check fires; for example, a minimum of 16384 MB fires
  // only below 14745 MB. The ram problem takes precedence over ram_low, zero host memory skips
  // both, and the GB shown is truncated.
  if (hw.MinRAMMB > 0 && host_.RAMMB > 0 && host_.RAMMB < hw.MinRAMMB * 9 / 10)
    problem(id, "ram", true,
            both(fmt::format("{} needs at least {} GB of memory (this computer: {})", en(id), hw.MinRAMMB / 1024, memory),
                 fmt::format("{} 至少需要 {} GB 内存（这台电脑：{}）", zh(id), hw.MinRAMMB / 1024, memory)));
  else if (hw.RecommendedRAMMB > 0 && host_.RAMMB > 0 && host_.RAMMB < hw.RecommendedRAMMB * 9 / 10)
    problem(id, "ram_low", false,
            both(fmt::format("{} works better with {} GB of memory (this computer: {})", en(id),
                             hw.RecommendedRAMMB / 1024, memory),
                 fmt::format("{} 建议 {} GB 内存（这台电脑：{}）", zh(id), hw.RecommendedRAMMB / 1024, memory)));
  if (hw.MinNICs > 0 && host_.NICs < hw.MinNICs)
    problem(id, "nics", true,
            both(fmt::format("{} needs {} network ports (this computer: {})", en(id), hw.MinNICs, host_.NICs),
                 fmt::format("{} 需要 {} 个网口（这台电脑：{} 个）", zh(id), hw.MinNICs, host_.NICs)));
  if (hw.Virtualization && !host_.Virtualization)
    problem(id, "virtualization", true,
            both(en(id) + " needs CPU virtualization (VT-x / AMD-V), which is off or missing",
                 zh(id) + " 需要 CPU 虚拟化（VT-x / AMD-V），这台电脑没有或没有开启"));
  // Only a missing data disk is reported, and it does not block.
  if (hw.DataDiskRecommended && host_.DataDisks == 0)
    problem(id, "no_data_disk", false,
            both(en(id) + ": no separate data disk found, files would go on the system disk",
                 zh(id) + "：没有找到单独的数据硬盘，文件会存到系统盘"));
}

Plan Planner::Run() {
  for (const auto& [id, on] : in_.Present)
    if (on) present_.insert(id);
  // Removals run before additions so that add can see what is going away and report
  // removing_needed.
  removals();
  for (const std::string& id : req_.Add) add(id, "requested", "");

  // A recommendation that another path already installs is not worth showing.
  std::erase_if(plan_.Recommends, [&](const Change& r) { return install_.contains(r.ID); });

  // The final set is what stays plus what is installed; std::set keeps it sorted and unique, as
  // Final requires.
  std::set<std::string> final;
  for (const std::string& id : present_)
    if (!removal_.contains(id)) final.insert(id);
  for (const auto& [id, _] : install_) final.insert(id);

  // Each component's own conflict list is checked against the final set and against components
  // provided elsewhere, so a conflict listed by only one side is still found from that side.
  for (const std::string& k : final) {
    const Module* m = c_.Find(k);
    // Ids with no catalog entry, such as unknown present ones, are skipped.
    if (m == nullptr) continue;
    for (const std::string& other : m->Conflicts)
      if (final.contains(other) || isTrue(in_.Elsewhere, other))
        problem(k, "conflict", true,
                both(en(k) + " cannot run together with " + en(other), zh(k) + " 不能和 " + zh(other) + " 同时运行"));
  }

  // Walking the catalog's dependency order instead of install_, which is sorted by id, puts
  // requirements before whatever needs them.
  for (const std::string& id : c_.dependencyOrder()) {
    auto it = install_.find(id);
    if (it == install_.end()) continue;
    const Change& ch = it->second;
    plan_.Install.push_back(ch);
    // Find cannot fail here, since add enters only ids it found in the catalog.
    plan_.DownloadMB += c_.Find(id)->DownloadMB;
    // Only installs pulled in by another component get a notice; with several causes they are
    // joined with ', ' in English and '、' in Chinese.
    if (ch.Reason != "required" && ch.Reason != "chosen") continue;
    std::string byEN, byZH;
    for (const std::string& b : ch.By) {
      byEN += (byEN.empty() ? "" : ", ") + en(b);
      byZH += (byZH.empty() ? "" : "、") + zh(b);
    }
    plan_.Notices.push_back(both(byEN + " needs " + en(id) + ", so " + en(id) + " will be installed too.",
                                 byZH + " 需要 " + zh(id) + "，所以会同时安装 " + zh(id) + "。"));
  }

  std::int64_t diskNeed = 0;
  for (const Change& ch : plan_.Install) hardware(*c_.Find(ch.ID), diskNeed);
  const bool installing = !plan_.Install.empty();
  // Unknown hardware is only a warning, and only when something is to be installed.
  if (!host_.Known && installing)
    problem("", "hardware_unknown", false,
            both("Tarvel could not read this computer's hardware; check the requirements yourself",
                 "Tarvel 读不到这台电脑的硬件信息，请自己确认硬件要求"));
  // Zero free space is read as unknown and skips the check. The need is the summed DiskGB plus the
  // download in whole GB, truncated, so a 60 MB download adds nothing.
  if (host_.Known && host_.FreeGB > 0 && installing) {
    const std::int64_t need = diskNeed + plan_.DownloadMB / 1024;
    if (host_.FreeGB < need)
      problem("", "disk", true,
              both(fmt::format("Not enough free space: needs about {} GB, {} GB free", need, host_.FreeGB),
                   fmt::format("剩余空间不够：大约需要 {} GB，现在剩 {} GB", need, host_.FreeGB)));
  }

  plan_.Final.assign(final.begin(), final.end());
  // Memory and disk totals cover every component left afterwards, not only the new ones, so
  // installing one small component can still exceed the budget.
  for (const std::string& id : plan_.Final)
    if (const Module* m = c_.Find(id)) plan_.RAMMB += m->RAMMB, plan_.DiskGB += m->DiskGB;

  // Warns without blocking when the final total passes 85% of host memory; for example, 7468 MB
  // against 8192 MB, whose 85% is 6963.
  if (host_.Known && host_.RAMMB > 0 && installing && plan_.RAMMB > host_.RAMMB * 85 / 100) {
    const std::string need = wholeGB(plan_.RAMMB), have = wholeGB(host_.RAMMB);
    problem("", "ram_budget", false,
            both(fmt::format("Everything together needs about {} of memory; this computer has {}. It may become slow.",
                             need, have),
                 fmt::format("全部加起来大约需要 {} 内存，这台电脑有 {}，可能会变慢。", need, have)));
  }
  if (plan_.DownloadMB > 0)
    plan_.Notices.push_back(both(fmt::format("Download about {} in total.", mb(plan_.DownloadMB)),
                                 fmt::format("合计下载约 {}。", mb(plan_.DownloadMB))));

  const bool blocked =
      std::any_of(plan_.Problems.begin(), plan_.Problems.end(), [](const Problem& p) { return p.Blocking; });
  // OK needs no open choice, no blocking problem and at least one install or removal, so an empty
  // request, or one adding only present components, is not OK.
  plan_.OK = plan_.Choices.empty() && (installing || !plan_.Remove.empty()) && !blocked;
  return std::move(plan_);
}

}  // namespace

// Runs a temporary Planner over this catalog and returns its plan.
modules::Plan Catalog::Plan(const Presence& in, const Host& host, const Request& req) const {
  return Planner(*this, in, host, req).Run();
}

}  // namespace tarvel::modules
