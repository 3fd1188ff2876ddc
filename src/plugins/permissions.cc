/*
 * Turns a fixed table of permission rows into the permission catalog and checks a plugin's
 * declared permissions against its tier. The compile-time rows are copied once, in table order,
 * into Permission values by buildRows. permissionCatalog wraps them in a PermissionCatalog that
 * keeps that order and an index from ID to position, so callers can look a permission up by ID or
 * ask where it stands in the catalog. Separate fixed ID sets name permissions that are never
 * granted, experimental actions, those closed to community plugins and those for official plugins
 * only. tierAllows applies the last two sets, and a runtime-kind rule, to a tier string.
 */
#include "plugins/permissions.h"

#include <utility>

namespace tarvel::plugins {
namespace {

// One catalog row as compile-time data: every text is a string_view into a string literal, so
// kRows can be constexpr and buildRows copies each value into an owned std::string.
struct Row {
  std::string_view id;
  // Becomes the "en" entry of the label; labelZh becomes the "zh" entry.
  std::string_view labelEn;
  std::string_view labelZh;
  // Becomes the "en" entry of the explanation; explainZh becomes the "zh" entry.
  std::string_view explainEn;
  std::string_view explainZh;
  // In the table this is one of "low", "medium" or "high".
  std::string_view sensitivity;
  // Empty in several rows (storage.private, network.outbound and others); jsonFields marks this
  // field kJsonOmitEmpty.
  std::string_view data;
  // Copied to PermissionDef::Acts; in the table it is true for rows such as device.control,
  // automation.create and the OpenWrt install, update and remove rows.
  bool acts;
  // Copied to PermissionDef::OptionalOnly; true for the network.control, OpenWrt change,
  // storage.files, storage.admin, camera and family.policy.propose rows.
  bool optionalOnly;
  // In the table this is either "stable" or "experimental".
  std::string_view stability;
};

// The rows in catalog order. The last one, events.publish, is the permission of the
// events.emit operation and is otherwise an ordinary row.
constexpr Row kRows[] = {
    {"world.home.read",
     "Read your home's layout",
     "读取家的布局",
     "Rooms, floors and what is in them (no live states).",
     "房间、楼层和其中的物品（不含实时状态）。",
     "low", "home_metadata", false, false, "stable"},
    {"world.room.read",
     "Read rooms",
     "读取房间",
     "Room names and their live summary (lit, warm, occupied).",
     "房间名称及其实时概况（亮灯、温度、有没有人）。",
     "medium", "household_state", false, false, "stable"},
    {"world.entity.read",
     "Read things in the 3D home",
     "读取 3D 家中的物品",
     "Objects of the floor plan and which device each one is.",
     "平面图上的物品，以及每件物品对应哪个设备。",
     "low", "home_metadata", false, false, "stable"},
    {"world.relation.read",
     "Read room relations",
     "读取房间关系",
     "Which rooms connect and which things are near each other.",
     "哪些房间相连，哪些物品彼此相邻。",
     "low", "home_metadata", false, false, "experimental"},
    {"device.read",
     "See your devices",
     "查看你的设备",
     "Device names, types, rooms and capabilities.",
     "设备名称、类型、所在房间和功能。",
     "low", "home_metadata", false, false, "stable"},
    {"device.state.read",
     "Read device states",
     "读取设备状态",
     "Whether devices are on, their readings, and how fresh they are.",
     "设备是否开着、读数多少，以及数据有多新。",
     "medium", "household_state", false, false, "stable"},
    {"device.control",
     "Control devices",
     "控制设备",
     "Ask Tarvel to switch or adjust devices. Every request goes through your permissions and safety rules and is verified; locks, alarms and garage doors are never allowed.",
     "请求 Tarvel 开关或调节设备。每次都经过你的权限和安全规则并确认结果；门锁、警报和车库门永远不允许。",
     "high", "household_state", true, false, "stable"},
    {"presence.read",
     "Read room occupancy",
     "读取房间占用",
     "Tarvel's belief whether rooms are occupied (not who).",
     "Tarvel 判断房间里有没有人（不含是谁）。",
     "medium", "presence", false, false, "stable"},
    {"events.read",
     "Read recent home events",
     "读取最近的家庭事件",
     "Recent events of the kinds it subscribes to, a short window only.",
     "它订阅的类别中最近发生的事件，只限很短的时间范围。",
     "medium", "history", false, false, "stable"},
    {"events.subscribe",
     "Receive home events",
     "接收家庭事件",
     "Events as they happen, of the kinds listed.",
     "所列类别的事件发生时即时收到。",
     "medium", "household_state", false, false, "stable"},
    {"history.read",
     "Read history",
     "读取历史",
     "Daily summaries and past events beyond the last hours.",
     "每日汇总，以及最近几小时之前的事件。",
     "high", "history", false, false, "experimental"},
    {"automation.read",
     "See its automations",
     "查看它的自动化",
     "Automations created from this plugin's templates.",
     "由这个插件的模板创建的自动化。",
     "low", "home_metadata", false, false, "stable"},
    {"automation.propose",
     "Suggest automations",
     "建议自动化",
     "Offer automation templates; you choose and confirm them.",
     "提供自动化模板；由你选择并确认。",
     "low", "home_metadata", false, false, "stable"},
    {"automation.action.provide",
     "Provide automation actions",
     "提供自动化动作",
     "Offer actions (for example 'restore normal Internet') that your Tarvel automations can run. Only commands it marks for automations, only with the arguments it offers, and only when you put them in an automation.",
     "提供你的 Tarvel 自动化可以执行的动作（比如“恢复普通网络”）。只限它标明可用于自动化的命令和它提供的参数，而且只有你把它放进自动化里才会执行。",
     "medium", "home_metadata", false, false, "stable"},
    {"automation.condition.provide",
     "Provide automation conditions",
     "提供自动化条件",
     "Report yes/no facts it declares (for example 'the NAS is online') that your Tarvel automations can check. It cannot run automations or control devices.",
     "报告它声明的是/否状态（比如“NAS 在线”），你的 Tarvel 自动化可以用它做条件。它不能运行自动化，也不能控制设备。",
     "low", "home_metadata", false, false, "stable"},
    {"automation.create",
     "Create automations you approve",
     "创建你批准的自动化",
     "Turn a template you filled in into a Tarvel automation (checked like any other).",
     "把你填好的模板变成 Tarvel 自动化（和其他自动化一样经过检查）。",
     "medium", "home_metadata", true, false, "stable"},
    {"agent.skill.register",
     "Add answers to the assistant",
     "为助手添加回答",
     "Give the Tarvel assistant read-only tools; their answers are labelled with this plugin.",
     "为 Tarvel 助手提供只读工具；回答会标明来自这个插件。",
     "low", "home_metadata", false, false, "experimental"},
    {"notification.send",
     "Add to your attention list",
     "添加待处理事项",
     "Put items in Tarvel's attention list (rate-limited, deduplicated, quiet at night).",
     "在 Tarvel 待处理列表里添加事项（有频率限制、会去重、夜间安静）。",
     "low", "home_metadata", false, false, "stable"},
    {"notification.push",
     "Send notifications to your phones",
     "给家人手机发通知",
     "Phone notifications under its name, following your quiet hours, \"everyone out\" and each person's choices (at most 20 an hour).",
     "以它的名义给手机发通知，遵守你的夜间免打扰、全家出门少打扰和每个人的选择（每小时最多 20 条）。",
     "medium", "home_metadata", false, false, "experimental"},
    {"context.read",
     "Read the home's situation",
     "读取家里的情况",
     "Whether rooms are occupied, windows open, the air conditioner on, the home's mode, the electricity price band and expected arrivals (never who).",
     "房间有没有人、窗户开没开、空调开没开、家的模式、电价时段和预计到家时间（不含是谁）。",
     "medium", "household_state", false, false, "experimental"},
    {"center.write",
     "Report what it did",
     "报告它做了什么",
     "Put what it did by itself in Tarvel's timeline (塔维自己做的事), with the reason, so you can see and undo it.",
     "把它自己做的事写进“塔维自己做的事”时间线，附上原因，方便你查看和撤销。",
     "low", "home_metadata", false, false, "experimental"},
    {"storage.private",
     "Keep its own data",
     "保存自己的数据",
     "A private store of its own, within a quota, removed when uninstalled.",
     "一个属于它自己的私有存储，有容量限制，卸载时删除。",
     "low", "", false, false, "stable"},
    {"network.outbound",
     "Use the Internet",
     "使用互联网",
     "Fetch data from the listed Internet sites only, through Tarvel.",
     "只能通过 Tarvel 从所列的互联网站点获取数据。",
     "medium", "", false, false, "stable"},
    {"network.lan",
     "Talk to a device on your home network",
     "与家庭网络中的设备通信",
     "Reach the one address you configure on your home network (for example your router).",
     "访问你在家庭网络中配置的那一个地址（比如你的路由器）。",
     "medium", "", false, false, "experimental"},
    {"datasource.publish",
     "Provide context data",
     "提供情境数据",
     "Publish context such as weather for Tarvel and other plugins, with time and source.",
     "为 Tarvel 和其他插件发布天气等情境数据，附带时间和来源。",
     "low", "", false, false, "experimental"},
    {"weather.read",
     "Read weather context",
     "读取天气情境",
     "The current weather context with its age and source.",
     "当前的天气情境，附带数据时间和来源。",
     "low", "external_context", false, false, "stable"},
    {"energy.read",
     "Read energy use",
     "读取用电情况",
     "Measured power and energy.",
     "测得的功率和电量。",
     "medium", "energy", false, false, "stable"},
    {"guardian.read",
     "Read Guardian findings",
     "读取守护发现",
     "Outage reports, the leaving-home check, security findings, new-device checks.",
     "停电报告、离家检查、安全发现和新设备检查。",
     "medium", "household_state", false, false, "experimental"},
    {"maintenance.read",
     "Read device records",
     "读取设备档案",
     "Warranty, consumables and service history (not receipts).",
     "保修、耗材和维修记录（不含收据）。",
     "low", "home_metadata", false, false, "experimental"},
    {"debug.read",
     "Read execution traces",
     "读取执行记录",
     "Why automations ran or not and whether actions were verified (structured traces).",
     "自动化为什么运行或没有运行，以及动作是否得到确认（结构化记录）。",
     "medium", "history", false, false, "experimental"},
    {"family.read",
     "See family access rules",
     "查看家人使用规则",
     "Members' time rules and limits (not their activity).",
     "家人的时间规则和限制（不含他们的活动）。",
     "high", "family", false, false, "experimental"},
    {"family.policy.propose",
     "Propose family rules",
     "建议家人规则",
     "Prepare a time rule or grant for you to confirm.",
     "准备时间规则或临时放行，由你确认。",
     "high", "family", false, true, "experimental"},
    {"network.status.read",
     "Read network status",
     "读取网络状态",
     "Whether the Internet connection is up and how many devices are online — never device names, addresses or MACs.",
     "互联网连接是否正常、有多少设备在线——不含设备名称、地址或 MAC。",
     "low", "", false, false, "experimental"},
    {"network.read",
     "Read your network",
     "读取你的网络",
     "Router, access points and connected clients from a network provider.",
     "来自网络提供方的路由器、接入点和已连接设备。",
     "high", "network", false, false, "experimental"},
    {"network.infrastructure.publish",
     "Provide network information",
     "提供网络信息",
     "Report router, access point and client observations into Tarvel's local network model.",
     "把路由器、接入点和设备的观测结果报告给 Tarvel 的本地网络模型。",
     "high", "network", false, false, "experimental"},
    {"network.control",
     "Change network settings",
     "更改网络设置",
     "Experimental, off by default: guest Wi-Fi and pausing a client, previewed and confirmed each time.",
     "实验功能，默认关闭：访客 Wi-Fi、暂停某设备上网，每次都要预览并确认。",
     "high", "network", true, true, "experimental"},
    {"storage.secrets",
     "Keep secrets it needs",
     "保存它需要的密钥",
     "Passwords and keys it needs at run time (for example the credentials of a proxy you added) in Tarvel's local secret store; never shown, logged or exported.",
     "把运行时需要的密码和密钥（例如你添加的代理凭据）保存在 Tarvel 本地密钥存储中；不会显示、记录或导出。",
     "high", "", false, false, "experimental"},
    {"network.routing.runtime",
     "Route traffic for devices you choose",
     "为你选择的设备转发网络流量",
     "Runs a local proxy on your Tarvel that devices you set up can use, and connects out directly or through endpoints you added. It opens network connections itself (outside Tarvel's usual network checks), so only official plugins may have it.",
     "在你的 Tarvel 上运行一个本地代理，供你设置过的设备使用，并直接或通过你添加的节点连出去。它会自己建立网络连接（不经过 Tarvel 通常的网络检查），所以只有官方插件可以获得。",
     "high", "network", true, false, "experimental"},
    {"openwrt.packages.read",
     "See OpenWrt apps and packages",
     "查看 OpenWrt 应用和软件包",
     "Installed and available packages on your OpenWrt router, with versions, sizes and dependencies.",
     "你的 OpenWrt 路由器上已安装和可安装的软件包，附带版本、大小和依赖。",
     "low", "network", false, false, "experimental"},
    {"openwrt.packages.install",
     "Install OpenWrt packages",
     "安装 OpenWrt 软件包",
     "Experimental, off by default: install a package on your router after you review its plan (dependencies, storage, services) and confirm; a configuration backup is taken first.",
     "实验功能，默认关闭：在你查看安装计划（依赖、空间、服务）并确认后在路由器上安装软件包；安装前先备份配置。",
     "high", "network", true, true, "experimental"},
    {"openwrt.packages.update",
     "Update OpenWrt packages",
     "更新 OpenWrt 软件包",
     "Experimental, off by default: update one package after you review and confirm; never a whole-router upgrade.",
     "实验功能，默认关闭：在你查看并确认后更新单个软件包；绝不整机升级。",
     "high", "network", true, true, "experimental"},
    {"openwrt.packages.remove",
     "Remove OpenWrt packages",
     "卸载 OpenWrt 软件包",
     "Experimental, off by default: remove a package after a dependency check and your confirmation; system-critical packages are never removed.",
     "实验功能，默认关闭：经过依赖检查并由你确认后卸载软件包；系统关键软件包永远不会被卸载。",
     "high", "network", true, true, "experimental"},
    {"openwrt.repositories.read",
     "See OpenWrt package sources",
     "查看 OpenWrt 软件源",
     "Which package repositories your router uses and whether they are reachable.",
     "你的路由器使用哪些软件源，以及它们能否访问。",
     "low", "network", false, false, "experimental"},
    {"openwrt.repositories.manage",
     "Change OpenWrt package sources",
     "更改 OpenWrt 软件源",
     "Not available in this version: adding a third-party package source is a high-risk administrative action.",
     "这个版本不提供：添加第三方软件源是高风险的管理操作。",
     "high", "network", true, true, "experimental"},
    {"infrastructure.read",
     "Read home infrastructure status",
     "读取家庭基础设施状态",
     "Whether network, storage, power, cameras and local AI are healthy, with storage capacity — from whichever plugin provides them; never files, addresses or credentials.",
     "网络、存储、电源、摄像头和本地 AI 是否正常，以及存储容量——不论由哪个插件提供；不含文件、地址或凭据。",
     "low", "", false, false, "experimental"},
    {"infrastructure.publish",
     "Report infrastructure status",
     "报告基础设施状态",
     "Show its status (healthy, degraded…) in Home infrastructure next to network, storage and power.",
     "在家庭基础设施中与网络、存储和电源并列显示它的状态（正常、降级…）。",
     "low", "", false, false, "experimental"},
    {"power.read",
     "Read power infrastructure",
     "读取电源设施",
     "Mains and UPS state, battery and runtime of the UPSes you connect; never switches power.",
     "你连接的 UPS 的市电和 UPS 状态、电池和续航时间；从不切换电源。",
     "low", "", false, false, "experimental"},
    {"ai.local.provide",
     "Provide local AI",
     "提供本地 AI",
     "Talk to AI servers on your home network and run the tasks you ask for there.",
     "与你家庭网络中的 AI 服务器通信，并在那里运行你要求的任务。",
     "medium", "", false, false, "experimental"},
    {"ai.provider.offer",
     "Offer models to the assistant",
     "向助手提供模型",
     "List local models Tarvel's assistant may use; you choose in AI settings.",
     "列出 Tarvel 助手可以使用的本地模型；由你在 AI 设置中选择。",
     "low", "", false, false, "experimental"},
    {"camera.health.read",
     "Read camera health",
     "读取摄像头状态",
     "Which cameras are online, whether they record, recording storage and the recorder's detected events — never video or pictures.",
     "哪些摄像头在线、是否在录像、录像存储空间以及录像机检测到的事件——不含视频或图片。",
     "medium", "", false, false, "experimental"},
    {"backup.read",
     "See Tarvel's backups",
     "查看 Tarvel 的备份",
     "Which backups exist, what they contain and whether they were verified (never their contents or secrets).",
     "有哪些备份、包含什么以及是否经过验证（不含备份内容或密钥）。",
     "low", "", false, false, "experimental"},
    {"backup.run",
     "Start Tarvel backups",
     "启动 Tarvel 备份",
     "Ask Tarvel to make a backup now (Tarvel's own backup engine does it).",
     "请 Tarvel 立即做一次备份（由 Tarvel 自己的备份引擎完成）。",
     "low", "", false, false, "experimental"},
    {"simulation.run",
     "Simulate your home",
     "模拟你的家",
     "Ask what Tarvel's automations would do if something changed — nothing in the home changes.",
     "询问如果情况变化，Tarvel 的自动化会怎么做——家里什么都不会改变。",
     "low", "household_state", false, false, "experimental"},
    {"world.overlay.publish",
     "Show overlays on the floor plan",
     "在平面图上显示叠加层",
     "Colour rooms on the floor plan with a short label (for example device health or energy); the floor plan itself is not changed.",
     "用简短标签给平面图上的房间着色（比如设备健康或用电）；平面图本身不会改变。",
     "low", "", false, false, "experimental"},
    {"developer.inspect",
     "Inspect Tarvel for development",
     "检查 Tarvel 以便开发",
     "See installed plugins and their health, the assistant's tools, flags and the Plugin API — read-only.",
     "查看已安装的插件及其健康状况、助手的工具、开关和 Plugin API——只读。",
     "medium", "", false, false, "experimental"},
    {"developer.synthetic",
     "Inject synthetic events",
     "注入模拟事件",
     "Only on a synthetic (lab) home: add made-up events to test automations and plugins. Refused on a real home.",
     "只能在模拟（实验室）家庭中：加入虚构事件来测试自动化和插件。真实家庭中会被拒绝。",
     "low", "", false, false, "experimental"},
    {"storage.health.read",
     "Read storage health",
     "读取存储健康状况",
     "Health, capacity, disks and shares of the storage servers you connect (NAS, this computer's disks).",
     "你连接的存储服务器（NAS、这台电脑的磁盘）的健康状况、容量、磁盘和共享。",
     "low", "", false, false, "experimental"},
    {"storage.share.read",
     "See storage shares",
     "查看存储共享",
     "Names and types of shared folders; not what is inside them.",
     "共享文件夹的名称和类型；不含其中的内容。",
     "low", "", false, false, "experimental"},
    {"storage.files.read",
     "Browse files in shares you pick",
     "浏览你选择的共享里的文件",
     "File names and details in the shared folders you select — never the whole NAS.",
     "只限你选择的共享文件夹里的文件名和信息，不会访问整个 NAS。",
     "high", "", false, true, "experimental"},
    {"storage.files.write",
     "Upload files to shares you pick",
     "向你选择的共享上传文件",
     "Add files to the shared folders you select.",
     "向你选择的共享文件夹添加文件。",
     "high", "", true, true, "experimental"},
    {"storage.backup.write",
     "Store Tarvel backups",
     "存放 Tarvel 备份",
     "Keep Tarvel's encrypted backups on your storage, in a folder of their own.",
     "把 Tarvel 的加密备份存放在你的存储上的专用文件夹里。",
     "medium", "", true, false, "experimental"},
    {"storage.admin",
     "Administer storage",
     "管理存储",
     "Not available in this version: storage administration stays in your NAS's own interface.",
     "这个版本不提供：存储管理请在 NAS 自己的界面中进行。",
     "high", "", true, true, "experimental"},
    {"camera.snapshot.read",
     "See camera snapshots",
     "查看摄像头快照",
     "Not available to plugins in this version.",
     "这个版本不向插件开放。",
     "high", "camera", false, true, "experimental"},
    {"camera.stream.read",
     "Watch camera streams",
     "查看摄像头画面",
     "Not available to plugins in this version.",
     "这个版本不向插件开放。",
     "high", "camera", false, true, "experimental"},
    {"events.publish",
     "Record its own events",
     "记录自己的事件",
     "Add events to Tarvel's event history, labelled with this plugin.",
     "向 Tarvel 事件记录添加事件，并标明来自这个插件。",
     "low", "", false, false, "experimental"},
};

// tierAllows compares the tier with these constants byte for byte, so "official", "Official" or an
// empty tier does not count as OFFICIAL.
constexpr std::string_view kOfficial = "OFFICIAL";
constexpr std::string_view kCommunity = "COMMUNITY";

// Copies kRows into owned Permission values. The result keeps table order, and
// PermissionCatalog::Position reports that order.
std::vector<Permission> buildRows() {
  std::vector<Permission> rows;
  // The row count is known at compile time, so one reservation holds every row and the loop never
  // reallocates.
  rows.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    Permission p;
    p.ID = std::string(r.id);
    // Each label gets exactly two language entries, "en" then "zh". Every row in the table fills
    // both.
    p.Def.Label.entries = {{"en", std::string(r.labelEn)}, {"zh", std::string(r.labelZh)}};
    p.Def.Explain.entries = {{"en", std::string(r.explainEn)}, {"zh", std::string(r.explainZh)}};
    p.Def.Sensitivity = std::string(r.sensitivity);
    p.Def.Data = std::string(r.data);
    p.Def.Acts = r.acts;
    p.Def.OptionalOnly = r.optionalOnly;
    p.Def.Stability = std::string(r.stability);
    rows.push_back(std::move(p));
  }
  return rows;
}

}  // namespace

// Takes ownership of the rows and indexes each ID by its position. If an ID appeared twice,
// emplace would keep the first position, and Find and Position would never reach the later row.
PermissionCatalog::PermissionCatalog(std::vector<Permission> rows) : rows_(std::move(rows)) {
  index_.reserve(rows_.size());
  // The index stores positions, not pointers, so moving the vector into rows_ first does not
  // invalidate anything.
  for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].ID, i);
}

// Returns the definition of id, or nullptr when the ID is not in the catalog. The pointer points
// into rows_ and stays valid as long as the catalog does; for permissionCatalog() that is the rest
// of the program.
const PermissionDef* PermissionCatalog::Find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &rows_[it->second].Def;
}

// Returns the zero-based position of id in catalog order, or nullopt for an unknown ID. For
// example, "world.home.read" gives 0 and "world.room.read" gives 1.
std::optional<std::size_t> PermissionCatalog::Position(std::string_view id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Declares the JSON shape of a PermissionDef under the record name "plugins.PermissionDef". The ID
// is not part of it; the three fields marked kJsonOmitEmpty are data, acts and optionalOnly.
void jsonFields(base::JsonRecord& r, PermissionDef& def) {
  r.Name("plugins.PermissionDef")
      .Field("label", def.Label.entries)
      .Field("explain", def.Explain.entries)
      .Field("sensitivity", def.Sensitivity)
      .Field("data", def.Data, base::kJsonOmitEmpty)
      .Field("acts", def.Acts, base::kJsonOmitEmpty)
      .Field("optionalOnly", def.OptionalOnly, base::kJsonOmitEmpty)
      .Field("stability", def.Stability);
}

// The function-local static is initialized exactly once, even when the first calls race, as C++
// guarantees. The catalog is allocated on the heap and never deleted, so the returned reference
// stays usable for the rest of the program.
const PermissionCatalog& permissionCatalog() {
  static const PermissionCatalog* catalog = new PermissionCatalog(buildRows());
  return *catalog;
}

// Four IDs. Each of them has optionalOnly set in kRows, and its explanation says it is not
// available.
const PermissionIds& neverGrantedPermissions() {
  // Allocated once and never deleted, like the catalog, so the reference stays valid for the whole
  // program.
  static const PermissionIds* ids = new PermissionIds{
      "storage.admin", "camera.snapshot.read", "camera.stream.read",
      "openwrt.repositories.manage"};
  return *ids;
}

// Four IDs. In kRows, each of them has both acts and optionalOnly set.
const PermissionIds& experimentalActionPermissions() {
  static const PermissionIds* ids = new PermissionIds{
      "network.control", "openwrt.packages.install", "openwrt.packages.update",
      "openwrt.packages.remove"};
  return *ids;
}

// Thirteen IDs. They include all four never-granted IDs and all four experimental-action IDs.
// tierAllows consults this set only when the tier is exactly COMMUNITY.
const PermissionIds& communityClosedPermissions() {
  static const PermissionIds* ids = new PermissionIds{
      "network.read",
      "network.control",
      "network.infrastructure.publish",
      "openwrt.packages.install",
      "openwrt.packages.update",
      "openwrt.packages.remove",
      "openwrt.repositories.manage",
      "storage.files.read",
      "storage.files.write",
      "storage.admin",
      "camera.snapshot.read",
      "camera.stream.read",
      "family.policy.propose",
  };
  return *ids;
}

// Four IDs, held in a vector rather than a PermissionIds set. tierAllows scans it linearly for
// each declared permission.
const std::vector<std::string>& officialOnlyPermissions() {
  static const std::vector<std::string>* ids = new std::vector<std::string>{
      "network.routing.runtime", "storage.backup.write", "developer.inspect",
      "developer.synthetic"};
  return *ids;
}

// Checks every required permission and then every optional one, and returns the first refusal. Any
// tier other than exactly OFFICIAL is refused the official-only permissions. Only the exact
// COMMUNITY tier is also refused the closed set and any runtime except declarative or wasm. A
// duplicate ID is simply checked again, and empty lists leave only the runtime rule.
base::Status tierAllows(std::string_view tier, std::span<const std::string> required,
                        std::span<const std::string> optional, std::string_view runtimeKind) {
  // Fetched once, outside the lambda, so each call to check reuses the same reference.
  const auto& officialOnly = officialOnlyPermissions();
  // For a tier that is neither OFFICIAL nor COMMUNITY, such as an empty one, only the
  // official-only test can fail.
  auto check = [&](const std::string& id) -> base::Status {
    // The official-only test runs before the community test. For example, with tier COMMUNITY,
    // "developer.inspect" fails here with "developer.inspect is available to official plugins
    // only", and the closed-set lookup is never reached.
    if (tier != kOfficial) {
      for (const std::string& o : officialOnly)
        if (o == id)
          return base::Error::Code("permission_review", id + " is available to official plugins only");
    }
    // Example: with tier COMMUNITY and required {"device.read", "network.read"}, device.read
    // passes. network.read is in the closed set, so the result is permission_review "network.read
    // is not available to community plugins".
    if (tier == kCommunity && communityClosedPermissions().contains(id))
      return base::Error::Code("permission_review", id + " is not available to community plugins");
    return base::Ok();
  };
  // Required permissions come first, so an error in the required list hides any error in the
  // optional list.
  for (const std::string& id : required) RETURN_IF_ERROR(check(id));
  for (const std::string& id : optional) RETURN_IF_ERROR(check(id));
  // This rule runs only after every permission has passed, so a community manifest with both a
  // closed permission and a native runtime reports the permission_review error. With clean
  // permissions and runtimeKind "native" under COMMUNITY, the result is the "package" error.
  if (tier == kCommunity && runtimeKind != "declarative" && runtimeKind != "wasm")
    return base::Error::Code("package",
                             "a community plugin is declarative or wasm (it runs in Tarvel's sandbox)");
  return base::Ok();
}

// Convenience overload that takes the permission lists and the runtime kind from a manifest and
// applies the same checks.
base::Status tierAllows(const Manifest& manifest, std::string_view tier) {
  return tierAllows(tier, manifest.Permissions.Required, manifest.Permissions.Optional,
                    manifest.Runtime.Kind);
}

}  // namespace tarvel::plugins
