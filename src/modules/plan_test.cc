/*
 * Tests the planner on the built-in catalog and on a small loaded one. Results are compared either
 * as full plan JSON or as compact summaries of ids, reasons, causes, problem codes and English
 * notices. base builds the usual presence set and planJSON serializes a plan. codes, ids and
 * english flatten plans so a table of edge cases can be compared field by field. The size helpers
 * mb and wholeGB get their own table.
 */
#include "modules/plan.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::modules {
namespace {

// The hub and Home Assistant present, nothing elsewhere, no outside provider.
Presence base(std::vector<std::string> more = {}) {
  Presence p;
  p.Present = {{"tarvel", true}, {"homeassistant", true}};
  // Extra ids are marked present on top of tarvel and homeassistant.
  for (const std::string& id : more) p.Present[id] = true;
  return p;
}

std::string planJSON(const Presence& in, const Host& host, const Request& req, const Catalog& c = Default()) {
  auto text = base::ToJson(c.Plan(in, host, req));
  // On a serialization failure the error text is returned instead, so the comparison fails while
  // showing why.
  return text.ok() ? *text : text.error().message();
}

TEST(Plan, WorkedExamples) {
  const Host unknown;
  // small has 8 GB and neither ports nor data disks, and arm has one port; both leave
  // virtualization off.
  Host small{.Known = true, .Arch = "amd64", .RAMMB = 8192, .FreeGB = 100};
  Host arm{.Known = true, .Arch = "arm64", .RAMMB = 16384, .FreeGB = 100, .NICs = 1};
  // Traces: nvr pulls in nas as required and recommends localai, and the unknown host adds only
  // the hardware_unknown warning. On 8 GB, 7468 MB of total memory passes 85% of 8192 and prints
  // as 7 GB. openwrt on arm64 hits three blocking hardware problems.
  const struct {
    const char* name;
    Presence in;
    Host host;
    Request req;
    std::string want;
  } cases[] = {
      {"nvr on an unknown host", base(), unknown, {.Add = {"nvr"}},
       R"j({"ok":true,"install":[{"id":"nas","name":{"en":"NAS storage","zh":"NAS 存储"},"reason":"required")j"
       R"j(,"by":["nvr"]},{"id":"nvr","name":{"en":"Video recording (NVR)","zh":"录像（NVR）"})j"
       R"j(,"reason":"requested"}],"remove":[],"recommends":[{"id":"localai","name":{"en":"Local AI")j"
       R"j(,"zh":"本地 AI"},"reason":"recommended","by":["nvr"]}],"choices":[],"problems":[{"module":"")j"
       R"j(,"code":"hardware_unknown","blocking":false)j"
       R"j(,"text":{"en":"Tarvel could not read this computer's hardware; check the requirements yourself")j"
       R"j(,"zh":"Tarvel 读不到这台电脑的硬件信息，请自己确认硬件要求"}}])j"
       R"j(,"notices":[{"en":"Video recording (NVR) needs NAS storage, so NAS storage will be installed too.")j"
       R"j(,"zh":"录像（NVR） 需要 NAS 存储，所以会同时安装 NAS 存储。"},{"en":"Download about 1.1 GB in total.")j"
       R"j(,"zh":"合计下载约 1.1 GB。"}],"final":["homeassistant","nas","nvr","tarvel"],"downloadMB":1160)j"
       R"j(,"ramMB":2476,"diskGB":29})j"},
      {"localai on 8 GB", base(), small, {.Add = {"localai"}},
       R"j({"ok":true,"install":[{"id":"localai","name":{"en":"Local AI","zh":"本地 AI"})j"
       R"j(,"reason":"requested"}],"remove":[],"recommends":[],"choices":[],"problems":[{"module":"localai")j"
       R"j(,"code":"ram_low","blocking":false)j"
       R"j(,"text":{"en":"Local AI works better with 16 GB of memory (this computer: 8 GB)")j"
       R"j(,"zh":"本地 AI 建议 16 GB 内存（这台电脑：8 GB）"}},{"module":"","code":"ram_budget","blocking":false)j"
       R"j(,"text":{"en":"Everything together needs about 7 GB of memory; this computer has 8 GB. It may become slow.")j"
       R"j(,"zh":"全部加起来大约需要 7 GB 内存，这台电脑有 8 GB，可能会变慢。"}}])j"
       R"j(,"notices":[{"en":"Download about 1.6 GB in total.","zh":"合计下载约 1.6 GB。"}])j"
       R"j(,"final":["homeassistant","localai","tarvel"],"downloadMB":1600,"ramMB":7468,"diskGB":15})j"},
      {"openwrt on arm64", base(), arm, {.Add = {"openwrt"}},
       R"j({"ok":false,"install":[{"id":"openwrt","name":{"en":"OpenWrt","zh":"OpenWrt"})j"
       R"j(,"reason":"requested"}],"remove":[],"recommends":[],"choices":[],"problems":[{"module":"openwrt")j"
       R"j(,"code":"arch","blocking":true)j"
       R"j(,"text":{"en":"OpenWrt is not available for this processor (arm64)")j"
       R"j(,"zh":"OpenWrt 不支持这台电脑的处理器（arm64）"}},{"module":"openwrt","code":"nics","blocking":true)j"
       R"j(,"text":{"en":"OpenWrt needs 2 network ports (this computer: 1)")j"
       R"j(,"zh":"OpenWrt 需要 2 个网口（这台电脑：1 个）"}},{"module":"openwrt","code":"virtualization","blocking":true)j"
       R"j(,"text":{"en":"OpenWrt needs CPU virtualization (VT-x / AMD-V), which is off or missing")j"
       R"j(,"zh":"OpenWrt 需要 CPU 虚拟化（VT-x / AMD-V），这台电脑没有或没有开启"}}])j"
       R"j(,"notices":[{"en":"Download about 45 MB in total.","zh":"合计下载约 45 MB。"}])j"
       R"j(,"final":["homeassistant","openwrt","tarvel"],"downloadMB":45,"ramMB":1644,"diskGB":6})j"},
      {"remove homeassistant", base(), unknown, {.Remove = {"homeassistant"}},
       R"j({"ok":false,"install":[],"remove":[],"recommends":[],"choices":[])j"
       R"j(,"problems":[{"module":"homeassistant","code":"required","blocking":true)j"
       R"j(,"text":{"en":"Home Assistant is required and cannot be removed")j"
       R"j(,"zh":"Home Assistant 是必需的，不能卸载"}}],"notices":[],"final":["homeassistant","tarvel"])j"
       R"j(,"downloadMB":0,"ramMB":1324,"diskGB":5})j"},
      {"remove mqtt in use", base({"mqtt", "zigbee2mqtt"}), unknown, {.Remove = {"mqtt"}},
       R"j({"ok":false,"install":[],"remove":[{"id":"mqtt","name":{"en":"MQTT broker","zh":"MQTT"})j"
       R"j(,"reason":"requested"}],"recommends":[],"choices":[],"problems":[{"module":"mqtt")j"
       R"j(,"code":"in_use","blocking":true)j"
       R"j(,"text":{"en":"MQTT broker is used by Zigbee2MQTT: remove Zigbee2MQTT first, or remove both")j"
       R"j(,"zh":"MQTT 正在被 Zigbee2MQTT 使用：需要先卸载 Zigbee2MQTT，或者一起卸载"}}],"notices":[])j"
       R"j(,"final":["homeassistant","tarvel","zigbee2mqtt"],"downloadMB":0,"ramMB":1516,"diskGB":6})j"},
      {"remove mqtt with cascade", base({"mqtt", "zigbee2mqtt"}), unknown, {.Remove = {"mqtt"}, .Cascade = true},
       R"j({"ok":true,"install":[],"remove":[{"id":"mqtt","name":{"en":"MQTT broker","zh":"MQTT"})j"
       R"j(,"reason":"requested"},{"id":"zigbee2mqtt","name":{"en":"Zigbee2MQTT","zh":"Zigbee2MQTT"})j"
       R"j(,"reason":"dependent","by":["mqtt"]}],"recommends":[],"choices":[],"problems":[])j"
       R"j(,"notices":[{"en":"Zigbee2MQTT needs MQTT broker, so it is removed too.")j"
       R"j(,"zh":"Zigbee2MQTT 依赖 MQTT，所以会一起卸载。"}],"final":["homeassistant","tarvel"],"downloadMB":0)j"
       R"j(,"ramMB":1324,"diskGB":5})j"},
  };
  // In the removal cases a required component blocks before anything is listed, so nothing is
  // removed. mqtt in use stays listed for removal but blocks with in_use, while with Cascade
  // zigbee2mqtt follows it as a dependent and the plan is OK.
  for (const auto& tc : cases) EXPECT_EQ(planJSON(tc.in, tc.host, tc.req), tc.want) << tc.name;
}

}  // namespace
}  // namespace tarvel::modules

namespace tarvel::modules {
namespace {

// One module:code per problem; a whole-plan problem has an empty module, giving ':disk'.
std::string codes(const Plan& p) {
  std::string out;
  for (const Problem& pr : p.Problems) out += (out.empty() ? "" : ",") + pr.Module + ":" + pr.Code;
  return out;
}
// One id/reason per change, with each cause after '<', as in 'nas/required<nvr'.
std::string ids(const std::vector<Change>& changes) {
  std::string out;
  for (const Change& c : changes) {
    out += (out.empty() ? "" : ",") + c.ID + "/" + c.Reason;
    for (const std::string& b : c.By) out += "<" + b;
  }
  return out;
}
// The English text of each notice, joined with ' | '.
std::string english(const std::vector<Text>& texts) {
  std::string out;
  for (const Text& t : texts) out += (out.empty() ? "" : " | ") + In(t, "en");
  return out;
}

// The table checks that the order of Add matters: nas named first is entered as requested and only
// gains nvr as a cause, so it gets no notice. It expects an external id in Add to be unknown. It
// also checks that a conflict is found from either side, that removing a needed component blocks,
// and that zero free space or memory skips those checks.
TEST(Plan, EdgeCases) {
  const Catalog& c = Default();
  const Host unknown;
  // Ample memory, free space, a data disk and two ports, so only the requests themselves raise
  // problems.
  const Host known{.Known = true, .Arch = "amd64", .RAMMB = 32768, .FreeGB = 500, .DataDisks = 1, .NICs = 2};
  const struct {
    const char* name;
    Presence in;
    Host host;
    Request req;
    bool ok;
    std::string install, remove, problems, notices;
  } cases[] = {
      {"empty request", base(), known, {}, false, "", "", "", ""},
      {"only present components", base({"mqtt"}), known, {.Add = {"mqtt", "homeassistant"}}, false, "", "", "", ""},
      {"removing what is not there", base(), known, {.Remove = {"nas"}}, false, "", "", "", ""},
      {"a requested component named first gains the later one as its cause", base(), known,
       {.Add = {"nas", "nvr"}}, true, "nas/requested<nvr,nvr/requested", "", "", "Download about 1.1 GB in total."},
      {"named after its dependent it is planned as required", base(), known, {.Add = {"nvr", "nas"}}, true,
       "nas/required<nvr,nvr/requested", "", "",
       "Video recording (NVR) needs NAS storage, so NAS storage will be installed too. | Download about 1.1 GB in total."},
      {"unknown ids and outside providers cannot be added or removed", base(), known,
       {.Add = {"nope", "external:openwrt-router"}, .Remove = {"gone"}}, false, "", "",
       "gone:unknown,nope:unknown,external:openwrt-router:unknown", ""},
      {"deconz beside zigbee2mqtt", base({"mqtt", "zigbee2mqtt"}), known, {.Add = {"deconz"}}, false,
       "deconz/requested", "", "deconz:conflict", "Download about 250 MB in total."},
      {"zigbee2mqtt beside deconz, from the side that lists the conflict", base({"deconz"}), known,
       {.Add = {"zigbee2mqtt"}}, false, "mqtt/required<zigbee2mqtt,zigbee2mqtt/requested", "", "deconz:conflict",
       "Zigbee2MQTT needs MQTT broker, so MQTT broker will be installed too. | Download about 100 MB in total."},
      {"a component needing one that is removed", base({"nas"}), known, {.Add = {"nvr"}, .Remove = {"nas"}}, false,
       "nvr/requested", "nas/requested", "nas:removing_needed", "Download about 1.1 GB in total."},
      {"no data disk and not enough space", base(), {.Known = true, .Arch = "arm64", .RAMMB = 4096, .FreeGB = 19},
       {.Add = {"nas"}}, false, "nas/requested", "", "nas:no_data_disk,:disk", "Download about 60 MB in total."},
      {"free space 0 and memory 0 skip their checks", base(), {.Known = true, .Arch = "amd64"},
       {.Add = {"localai"}}, true, "localai/requested", "", "", "Download about 1.6 GB in total."},
      {"too little memory is blocking", base(), {.Known = true, .Arch = "amd64", .RAMMB = 1024, .FreeGB = 100},
       {.Add = {"esphome"}}, false, "esphome/requested", "", "esphome:ram,:ram_budget",
       "Download about 700 MB in total."},
  };
  for (const auto& tc : cases) {
    const Plan p = c.Plan(tc.in, tc.host, tc.req);
    EXPECT_EQ(p.OK, tc.ok) << tc.name;
    EXPECT_EQ(ids(p.Install), tc.install) << tc.name;
    EXPECT_EQ(ids(p.Remove), tc.remove) << tc.name;
    EXPECT_EQ(codes(p), tc.problems) << tc.name;
    EXPECT_EQ(english(p.Notices), tc.notices) << tc.name;
  }
}

TEST(Plan, TextsOfProblems) {
  const Catalog& c = Default();
  // removing_needed comes first because add runs before Run's whole-plan checks, and its text
  // names the needing component, nvr, first.
  Plan p = c.Plan(base({"nas"}), Host{}, {.Add = {"nvr"}, .Remove = {"nas"}});
  ASSERT_EQ(codes(p), "nas:removing_needed,:hardware_unknown");
  EXPECT_EQ(In(p.Problems[0].Text, "en"), "Video recording (NVR) needs NAS storage, which this change removes");
  EXPECT_EQ(In(p.Problems[0].Text, "zh"), "录像（NVR） 需要 NAS 存储，但这次改动要卸载它");
  p = c.Plan(base(), {.Known = true, .Arch = "amd64", .RAMMB = 1024, .FreeGB = 100}, {.Add = {"esphome"}});
  // The minimum is printed in whole GB from MinRAMMB / 1024, and the host's 1024 MB through
  // wholeGB.
  EXPECT_EQ(In(p.Problems[0].Text, "en"), "ESPHome needs at least 2 GB of memory (this computer: 1 GB)");
  EXPECT_EQ(In(p.Problems[1].Text, "en"),
            "Everything together needs about 2 GB of memory; this computer has 1 GB. It may become slow.");
  p = c.Plan(base(), {.Known = true, .Arch = "arm64", .RAMMB = 4096, .FreeGB = 19}, {.Add = {"nas"}});
  // Need 20 is the summed DiskGB plus a 60 MB download, which truncates to 0 GB.
  EXPECT_EQ(In(p.Problems[1].Text, "en"), "Not enough free space: needs about 20 GB, 19 GB free");
  EXPECT_EQ(In(p.Problems[1].Text, "zh"), "剩余空间不够：大约需要 20 GB，现在剩 19 GB");
}

TEST(Plan, ElsewhereAndUnknownPresentIds) {
  const Catalog& c = Default();
  Presence in;
  in.Present = {{"tarvel", true}, {"old-thing", true}};
  in.Elsewhere = {{"homeassistant", true}};
  // homeassistant is provided elsewhere, not present, so it still counts as satisfied but is
  // absent from Final. old-thing is not in the catalog, so it stays in Final yet adds no memory.
  Plan p = c.Plan(in, Host{}, {.Add = {"zigbee2mqtt"}});
  EXPECT_EQ(ids(p.Install), "mqtt/required<zigbee2mqtt,zigbee2mqtt/requested");
  EXPECT_EQ(p.Final, (std::vector<std::string>{"mqtt", "old-thing", "tarvel", "zigbee2mqtt"}));
  // Three terms, one for each catalog component in Final.
  EXPECT_EQ(p.RAMMB, 300 + 32 + 192);
  EXPECT_TRUE(p.OK);
  // Home Assistant elsewhere conflicts like a present one and is never removed here.
  p = c.Plan(in, Host{}, {.Remove = {"homeassistant"}});
  EXPECT_EQ(codes(p), "homeassistant:required");
}

// A catalog with the parts the built-in one leaves unused: one-of groups, outside
// providers and a component that cannot be installed.
const char kOneOf[] = R"({"schema":1,"external":{"openwrt-router":{"en":"your router","zh":"路由器"}},"modules":[
  {"id":"gw","name":{"en":"Gateway"},"requiresOneOf":[["ow","external:openwrt-router"]],"oneOfFor":{"en":"a router"}},
  {"id":"ow","name":{"en":"OpenWrt"},"downloadMB":1024},
  {"id":"na","name":{"en":"Broken"},"available":false,"unavailableReason":{"en":"not built for this","zh":"没有"}}]})";

TEST(Plan, OneOfGroupsAndUnavailableComponents) {
  auto c = Load(kOneOf);
  ASSERT_TRUE(c.ok()) << c.error().message();
  Presence none;
  // gw needs ow or the outside router, so with no answer the plan holds the open choice gw:0 and
  // is not OK.
  Plan p = c->Plan(none, Host{}, {.Add = {"gw"}});
  EXPECT_FALSE(p.OK);
  ASSERT_EQ(p.Choices.size(), 1u);
  auto choice = base::ToJson(p.Choices[0]);
  EXPECT_EQ(*choice,
            R"j({"key":"gw:0","for":"gw","purpose":{"en":"a router"},"options":[{"id":"ow","name":{"en":"OpenWrt"},)j"
            R"j("available":true,"present":false},{"id":"external:openwrt-router","name":{"en":"your router","zh":"路由器"},)j"
            R"j("available":true,"present":false}]})j");
  // Answering ow installs it as chosen with a notice; its 1024 MB download prints as 1.0 GB.
  p = c->Plan(none, Host{}, {.Add = {"gw"}, .Choices = {{"gw:0", "ow"}}});
  EXPECT_TRUE(p.OK);
  EXPECT_EQ(ids(p.Install), "ow/chosen<gw,gw/requested");
  EXPECT_EQ(english(p.Notices), "Gateway needs OpenWrt, so OpenWrt will be installed too. | Download about 1.0 GB in total.");
  // Answering the outside provider installs nothing more and only warns, so the plan stays OK.
  p = c->Plan(none, Host{}, {.Add = {"gw"}, .Choices = {{"gw:0", "external:openwrt-router"}}});
  EXPECT_EQ(codes(p), "gw:external_missing,:hardware_unknown");
  EXPECT_EQ(In(p.Problems[0].Text, "en"), "Tarvel has not found your router yet: connect it before using this.");
  EXPECT_TRUE(p.OK);
  // na is not a member of the group, so the answer is ignored and the choice stays open.
  p = c->Plan(none, Host{}, {.Add = {"gw"}, .Choices = {{"gw:0", "na"}}});
  EXPECT_EQ(p.Choices.size(), 1u);
  Presence found;
  found.External = {{"openwrt-router", true}};
  // A provider already found settles the group, so only gw is installed.
  p = c->Plan(found, Host{}, {.Add = {"gw"}});
  EXPECT_TRUE(p.Choices.empty());
  EXPECT_EQ(ids(p.Install), "gw/requested");
  p = c->Plan(none, Host{}, {.Add = {"na"}});
  EXPECT_EQ(codes(p), "na:unavailable");
  // na has no Chinese name, so the expected zh text starts straight at the colon.
  EXPECT_EQ(In(p.Problems[0].Text, "zh"), "：没有");
}

// Traces: 1075 gives 10750/1024 = 10 remainder 510, under half, so 1.0 GB. 3635 gives 35 remainder
// 510, so 3.5 GB, but as whole GB it is 3 remainder 563, over half, so 4 GB. 1126 gives 10
// remainder 1020, rounding up to 1.1 GB.
TEST(Plan, SizesAsPeopleReadThem) {
  const struct {
    std::int64_t mb;
    std::string size, whole;
  } cases[] = {
      {0, "0 MB", "0 GB"},         {1023, "1023 MB", "1 GB"}, {1024, "1.0 GB", "1 GB"}, {1160, "1.1 GB", "1 GB"},
      {1536, "1.5 GB", "2 GB"},    {2560, "2.5 GB", "2 GB"},  {7468, "7.3 GB", "7 GB"}, {1075, "1.0 GB", "1 GB"},
      {1126, "1.1 GB", "1 GB"},    {3635, "3.5 GB", "4 GB"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(mb(tc.mb), tc.size) << tc.mb;
    EXPECT_EQ(wholeGB(tc.mb), tc.whole) << tc.mb;
  }
}

}  // namespace
}  // namespace tarvel::modules
