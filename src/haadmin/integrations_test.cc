/*
 * Tests the integration cache and its helpers against a fake Home Assistant. FakeHA answers each
 * command from a table and records everything sent, so a test can count round trips to see what
 * Integrations keeps and what it asks for again. The translation test checks that a language is
 * merged with English and that only answers are cached. The available-list test uses a manual
 * clock to check brand flattening, one entry per domain, title lookup and an hour-long cache. The
 * remaining tests call the entry list, featured rows and id checks as plain functions.
 */
#include "haadmin/integrations.h"

#include <gtest/gtest.h>

#include "ha/wire.h"

namespace tarvel::haadmin {
namespace {

// The parse result is dereferenced directly, so every literal passed here must be valid JSON.
base::Json parse(const std::string& text) { return *base::ParseJson(text); }

// A Home Assistant that answers commands from a table by type and language, counting
// what it was sent.
struct FakeHA {
  std::vector<base::Json> sent;
  // A stored error is returned as the answer, which lets a test make one command fail while others
  // succeed.
  std::map<std::string, base::Result<base::Json>> answers;  // "type" or "type/language"

  CommandFn fn() {
    // The lambda captures this, so the FakeHA must outlive every function it hands out. Each call
    // records the command before answering, so failed commands are counted too.
    return [this](const base::Context&, base::Json cmd) -> base::Result<base::Json> {
      sent.push_back(cmd);
      std::string key = cmd["type"].string_value();
      // A command with a language is looked up only under "type/language", never under its plain
      // type. For example, "frontend/get_translations" with language "ja" needs the entry
      // "frontend/get_translations/ja".
      if (const base::Json* l = cmd.Find("language")) key += "/" + l->string_value();
      auto it = answers.find(key);
      // An unlisted key fails with a fixed unknown-command error, the text the available-list test
      // expects from its first call.
      if (it == answers.end()) return base::Error("unknown_command: Unknown command.");
      return it->second;
    };
  }
  // Counts sent commands of one type whatever their language, so a Japanese fetch and its English
  // fill-in count as two.
  int count(const std::string& type) const {
    int n = 0;
    for (const base::Json& c : sent) n += c["type"].string_value() == type ? 1 : 0;
    return n;
  }
};

TEST(Integrations, LanguageOfARequest) {
  // Each pair is a requested language and what HALang should map it to. Empty and any Chinese
  // code, whatever its case, map to "zh-Hans". Japanese and Korean keep their base code, and the
  // other cases shown fall back to "en".
  for (auto [lang, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "zh-Hans"}, {"zh-TW", "zh-Hans"}, {"ZH", "zh-Hans"}, {"fr", "en"}, {"x", "en"}, {"ja-JP", "ja"},
           {"ko", "ko"}, {"en-GB", "en"}})
    EXPECT_EQ(HALang(lang), want) << lang;
}

TEST(Integrations, TranslationsFillInEnglishAndCacheOnlyAnswers) {
  FakeHA ha;
  Integrations cache;
  const base::Context ctx = base::Context::Background();
  // Not connected: nothing is kept, so every call asks again.
  EXPECT_EQ(ha::EncodeJson(cache.TranslationsIn(ctx, ha.fn(), "ja", "hue", "config")), "{}");
  EXPECT_EQ(ha::EncodeJson(cache.TranslationsIn(ctx, ha.fn(), "ja", "hue", "config")), "{}");
  EXPECT_EQ(ha.count("frontend/get_translations"), 2);

  ha.answers.insert_or_assign("frontend/get_translations/ja", parse(R"({"resources":{"k.title":"タイトル"}})"));
  ha.answers.insert_or_assign("frontend/get_translations/en", parse(R"({"resources":{"k.title":"Title","k.desc":"Text"}})"));
  // Japanese wins where both languages have a key, and English fills in the rest: k.title comes
  // from "ja" and k.desc from "en", in that order.
  EXPECT_EQ(ha::EncodeJson(cache.TranslationsIn(ctx, ha.fn(), "ja", "hue", "config")),
            R"({"k.title":"タイトル","k.desc":"Text"})");
  // The last command sent is the English fill-in, carrying config_flow true for category "config";
  // the "options" request below carries false.
  EXPECT_EQ(ha::EncodeJson(ha.sent.back()),
            R"({"type":"frontend/get_translations","language":"en","category":"config","integration":["hue"],)"
            R"("config_flow":true})");
  // This repeat is answered from the cache. The count stays at 4: two failed calls plus the "ja"
  // and "en" fetches.
  EXPECT_EQ(ha::EncodeJson(cache.TranslationsIn(ctx, ha.fn(), "ja", "hue", "config")),
            R"({"k.title":"タイトル","k.desc":"Text"})");
  EXPECT_EQ(ha.count("frontend/get_translations"), 4);
  // English asks once; an empty answer is kept too.
  ha.answers.insert_or_assign("frontend/get_translations/en", parse(R"({"resources":{}})"));
  // Asking in English sends a single request because there is nothing to fill in. The empty
  // resources are cached, so the repeat leaves the count at 5.
  EXPECT_EQ(ha::EncodeJson(cache.TranslationsIn(ctx, ha.fn(), "en", "zha", "options")), "{}");
  EXPECT_EQ(ha::EncodeJson(ha.sent.back()["config_flow"]), "false");
  EXPECT_EQ(ha::EncodeJson(cache.TranslationsIn(ctx, ha.fn(), "en", "zha", "options")), "{}");
  EXPECT_EQ(ha.count("frontend/get_translations"), 5);
  // ForgetTranslations drops the cached entry, so the same call sends again and the count reaches
  // 6.
  cache.ForgetTranslations();
  (void)cache.TranslationsIn(ctx, ha.fn(), "en", "zha", "options");
  EXPECT_EQ(ha.count("frontend/get_translations"), 6);
}

TEST(Integrations, AvailableWalksBrandsAndKeepsOneOfEachDomain) {
  FakeHA ha;
  base::ManualClock clock;
  Integrations cache(&clock);
  const base::Context ctx = base::Context::Background();
  // With no descriptions answer, Available returns the command's error message unchanged.
  EXPECT_EQ(cache.Available(ctx, ha.fn()).error().message(), "unknown_command: Unknown command.");

  // Among the cases: a brand groups b_one, b_two and a second zeta, and noflow lacks a config flow
  // in core but has one in custom. The domain "both" exists in core and custom, helperx and virt
  // carry helper and virtual types, and two entries have no name.
  ha.answers.insert_or_assign("integration/descriptions", parse(R"({
    "core": {"integration": {
      "zeta": {"name": "zeta lights", "config_flow": true, "integration_type": "hub", "iot_class": "local_push"},
      "brand": {"name": "Brand", "integrations": {
        "b_one": {"name": "B One", "config_flow": true}, "b_two": {"name": "B Two", "config_flow": true},
        "zeta": {"name": "Zeta again", "config_flow": true}}},
      "noflow": {"name": "No Flow", "config_flow": false},
      "both": {"name": "Both Core", "config_flow": true},
      "helperx": {"name": "Helper", "config_flow": true, "integration_type": "helper"},
      "virt": {"name": "Virtual", "config_flow": true, "integration_type": "virtual"},
      "nameless": {"config_flow": true},
      "untitled": {"config_flow": true}}},
    "custom": {"integration": {
      "noflow": {"name": "Custom Flow", "config_flow": true},
      "both": {"name": "Both Custom", "config_flow": true}}},
    "helper": {}})"));
  ha.answers.insert_or_assign("frontend/get_translations/en", parse(R"({"resources":{"component.nameless.title":"Named Later"}})"));
  base::Result<std::vector<IntegrationInfo>> got = cache.Available(ctx, ha.fn());
  ASSERT_TRUE(got.ok()) << got.error().message();
  base::JsonWriter jw(base::JsonWriteOptions{0, false, false});
  toJson(*got, jw);
  // Helper and virtual types are dropped. The custom noflow replaces the core one that has no
  // config flow, while the core "both" is kept over the custom one. The brand's zeta gives way to
  // the top-level zeta. nameless takes its title from the translation, and untitled, having none,
  // uses its domain as its name. Rows come out in name order.
  EXPECT_EQ(*jw.Finish(),
            R"([{"domain":"b_one","name":"B One","configFlow":true},{"domain":"b_two","name":"B Two","configFlow":true},)"
            R"({"domain":"both","name":"Both Core","configFlow":true},)"
            R"({"domain":"noflow","name":"Custom Flow","configFlow":true,"custom":true},)"
            R"({"domain":"nameless","name":"Named Later","configFlow":true},)"
            R"({"domain":"untitled","name":"untitled","configFlow":true},)"
            R"({"domain":"zeta","name":"zeta lights","type":"hub","configFlow":true,"iotClass":"local_push"}])");
  // Titles are asked once, in English and category "title", only for the domains that lacked a
  // name, and without config_flow.
  EXPECT_EQ(ha::EncodeJson(ha.sent.back()),
            R"({"type":"frontend/get_translations","language":"en","category":"title","integration":["nameless","untitled"]})");

  // Within the hour the bytes are kept (titles are asked again); after it, or once
  // forgotten, they are fetched again.
  ASSERT_TRUE(cache.Available(ctx, ha.fn()).ok());
  // The failed first call and the successful second make two description fetches. The third call
  // used the kept bytes, yet its title lookup ran again, bringing that count to 2.
  EXPECT_EQ(ha.count("integration/descriptions"), 2);
  EXPECT_EQ(ha.count("frontend/get_translations"), 2);
  // At 59 minutes the kept descriptions still serve. One more minute reaches sixty and the next
  // call fetches again (count 3), so exactly an hour already counts as expired.
  clock.Advance(std::chrono::minutes(59));
  ASSERT_TRUE(cache.Available(ctx, ha.fn()).ok());
  EXPECT_EQ(ha.count("integration/descriptions"), 2);
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(cache.Available(ctx, ha.fn()).ok());
  EXPECT_EQ(ha.count("integration/descriptions"), 3);
  // A failing fetch leaves what was kept; forgetting drops it.
  ha.answers.insert_or_assign("integration/descriptions", base::Error("home assistant is not connected"));
  ASSERT_TRUE(cache.Available(ctx, ha.fn()).ok());
  cache.ForgetTranslations();
  // ForgetTranslations also drops the kept descriptions, so this call must fetch and returns the
  // fetch error.
  EXPECT_EQ(cache.Available(ctx, ha.fn()).error().message(), "home assistant is not connected");
}

TEST(Integrations, EntriesHideHomeAssistantsOwnAndSortByTitleBytes) {
  std::vector<ConfigEntry> entries;
  // Non-strict decoding lets entries omit reason, disabled_by and supports_options.
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  ASSERT_TRUE(d.Bind(parse(R"([
    {"entry_id":"z","domain":"hue","title":"Zeta","source":"user","state":"loaded","reason":null,"disabled_by":null,
     "supports_options":true},
    {"entry_id":"a","domain":"custom_x","title":"alpha","source":"user","state":"setup_error","reason":"Timed out",
     "disabled_by":"user","supports_options":false},
    {"entry_id":"b","domain":"hue","title":"Beta","source":"zeroconf","state":"loaded"},
    {"entry_id":"s","domain":"sun","title":"Sun","source":"user","state":"loaded"},
    {"entry_id":"h","domain":"hassio","title":"Supervisor","source":"user","state":"loaded"},
    {"entry_id":"g","domain":"google_translate","title":"TTS","source":"user","state":"loaded"},
    {"entry_id":"y","domain":"met","title":"System","source":"system","state":"loaded"}])"),
                     entries)
                  .ok());
  base::Json devices = parse(R"([{"id":"d1","config_entries":["z","b"]},{"id":"d2","config_entries":["z"]},{"id":"d3"}])");
  base::Json flows = parse(R"([
    {"flow_id":"f1","handler":"hue","step_id":"link","context":{"source":"zeroconf","title_placeholders":{"name":"Hall"}}},
    {"flow_id":"f2","handler":"hue","context":{"source":"user"}},
    {"flow_id":"f3","handler":"cast","context":{}},
    {"flow_id":"f4","handler":"cast","context":{"source":"ssdp","title_placeholders":{"name":""}}}])");
  // Entries for sun, hassio and google_translate, and the one with source "system", are hidden.
  // The rest sort by title bytes, so "Beta" and "Zeta" come before "alpha". Device counts come
  // from each device's config_entries: z is in d1 and d2, and b only in d1. reason appears only
  // when not null. Flows without a source or with source "user" are not listed as discovered. A
  // flow's title comes from title_placeholders.name, and a domain missing from the name map gets
  // name "".
  base::Json got = ListEntries(entries, devices, flows, {{"hue", "Philips Hue"}});
  EXPECT_EQ(ha::EncodeJson(got),
            R"({"entries":[)"
            R"({"entryId":"b","domain":"hue","title":"Beta","name":"Philips Hue","state":"loaded","devices":1,)"
            R"("disabled":false,"options":false},)"
            R"({"entryId":"z","domain":"hue","title":"Zeta","name":"Philips Hue","state":"loaded","devices":2,)"
            R"("disabled":false,"options":true},)"
            R"({"entryId":"a","domain":"custom_x","title":"alpha","name":"","state":"setup_error","devices":0,)"
            R"("disabled":true,"options":false,"reason":"Timed out"}],)"
            R"("discovered":[{"flowId":"f1","domain":"hue","name":"Philips Hue","title":"Hall","source":"zeroconf"},)"
            R"({"flowId":"f4","domain":"cast","name":"","title":"","source":"ssdp"}]})");
  // Without the registry and the flows, counts are 0 and nothing is discovered.
  got = ListEntries(entries, base::Json(), base::Json(), {});
  // Index 1 is entry z, which had 2 devices above; without a device list its count falls to 0.
  EXPECT_EQ(got["entries"][1]["devices"].Int64(), 0);
  EXPECT_EQ(got["discovered"].size(), 0u);
}

TEST(Integrations, FeaturedRowsInTwoLanguages) {
  std::vector<IntegrationInfo> available(2);
  available[0].Domain = "hue";
  available[1].Domain = "tuya";
  std::map<std::string, base::Json> plugins = {{"xiaomi_home", parse(R"({"id":"xiaomi_home","installed":false})")}};
  // true selects the Chinese texts. A row is ready when its domain is in available.
  // pluginInstalled appears only when the plugins map holds that row's plugin, so the second row,
  // whose plugin is absent, has no such member.
  base::Json zh = FeaturedRows(true, available, plugins);
  ASSERT_EQ(zh.size(), 16u);
  EXPECT_EQ(ha::EncodeJson(zh[0]),
            R"({"domain":"xiaomi_home","name":"小米官方 Xiaomi Home","note":"米家 App 里的设备，登录小米账号",)"
            R"("ready":false,"plugin":"xiaomi_home","pluginInstalled":false})");
  EXPECT_EQ(ha::EncodeJson(zh[1]["plugin"]), R"("xiaomi_miot")");
  EXPECT_EQ(zh[1].Find("pluginInstalled"), nullptr);
  EXPECT_EQ(ha::EncodeJson(zh[2]), R"({"domain":"tuya","name":"涂鸦智能","note":"涂鸦 / 智能生活 App 的设备","ready":true})");
  base::Json en = FeaturedRows(false, {}, {});
  // With nothing available, every row is not ready; the English list keeps the same 16-row order.
  EXPECT_EQ(ha::EncodeJson(en[12]), R"({"domain":"hue","name":"Philips Hue","note":"Hue bridge","ready":false})");
  EXPECT_EQ(en[15]["domain"].string_value(), "smart_dehumidifier");
}

TEST(Integrations, IDChecks) {
  // The cases shown accept letters, digits, "_" and "-" up to 64 characters; empty, 65 characters,
  // ".", "/" and spaces fail.
  EXPECT_TRUE(FlowIDOK("abc_DEF-09"));
  EXPECT_TRUE(FlowIDOK(std::string(64, 'a')));
  for (std::string bad : std::vector<std::string>{"", "a.b", std::string(65, 'a'), "a/b", "a b"}) EXPECT_FALSE(FlowIDOK(bad)) << bad;
  // Lowercase letters, digits and "_" pass; uppercase, "!", "-", empty and 65 characters fail.
  EXPECT_TRUE(DomainOK("xiaomi_home2"));
  for (std::string bad : std::vector<std::string>{"", "Hue!", "Hue", "a-b", std::string(65, 'a')}) EXPECT_FALSE(DomainOK(bad)) << bad;
}

}  // namespace
}  // namespace tarvel::haadmin
