#include "modules/plan.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::modules {
namespace {

// The hub and Home Assistant present, nothing elsewhere, no outside provider.
Presence base(std::vector<std::string> more = {}) {
  Presence p;
  p.Present = {{"tarvel", true}, {"homeassistant", true}};
  for (const std::string& id : more) p.Present[id] = true;
  return p;
}

std::string planJSON(const Presence& in, const Host& host, const Request& req, const Catalog& c = Default()) {
  auto text = base::ToJson(c.Plan(in, host, req));
  return text.ok() ? *text : text.error().message();
}

TEST(Plan, WorkedExamples) {
  const Host unknown;
  Host small{.Known = true, .Arch = "amd64", .RAMMB = 8192, .FreeGB = 100};
  Host arm{.Known = true, .Arch = "arm64", .RAMMB = 16384, .FreeGB = 100, .NICs = 1};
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
  for (const auto& tc : cases) EXPECT_EQ(planJSON(tc.in, tc.host, tc.req), tc.want) << tc.name;
}

}  // namespace
}  // namespace tarvel::modules
