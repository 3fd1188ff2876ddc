/*
 * Checks that Home Assistant steps, given as JSON with one shared table of translation texts, come
 * out of NormalizeFlow in the hub's form, and that OptionsFlows keeps its size limit. Each
 * NormalizeFlow result is encoded and compared as text, so the key order in every expected string
 * is part of what is checked. The OptionsFlows test fills the store one past kMax and then checks
 * which flows were dropped, refreshed and forgotten.
 */
#include "haadmin/flows.h"

#include <gtest/gtest.h>

#include "ha/wire.h"

namespace tarvel::haadmin {
namespace {

// Every text handed in must be valid JSON, because the parse result is dereferenced without a
// check.
base::Json parse(const std::string& text) { return *base::ParseJson(text); }

// All keys sit under component.hue.config, so only config-kind steps whose translation domain is
// hue find these texts. The {host} and {port} placeholders show which ones a step fills and which
// it leaves as written.
const base::Json kTexts = parse(R"({
  "component.hue.config.step.user.title": "Connect {host}",
  "component.hue.config.step.user.description": "Bridge at {host}:{port}",
  "component.hue.config.step.user.data.host": "Host",
  "component.hue.config.step.user.data_description.host": "The bridge's address",
  "component.hue.config.step.user.sections.advanced.name": "Advanced",
  "component.hue.config.step.user.sections.advanced.data.timeout": "Time-out",
  "component.hue.config.step.user.sections.advanced.data_description.timeout": "Seconds",
  "component.hue.config.error.cannot_connect": "Cannot reach {host}",
  "component.hue.config.step.pick.menu_options.a": "Choice A",
  "component.hue.config.abort.known": "Already set up",
  "component.hue.config.progress.pairing": "Press the button",
  "component.hue.config.create_entry.default": "Done"
})");

// One form step covers every field rule. The field type comes from the selector first, then from
// the declared type, and some names such as api_token and Admin_Password are expected to become
// password. Labels and help come from data and data_description, and nested sections use their own
// sections.<name> keys.
TEST(Flows, FormFieldsFromSelectorsAndTypes) {
  // Only the boolean true makes a field required, so "yes" gives false. The bare string "skipped"
  // is not an object and is expected to produce no field.
  base::Json step = parse(R"({"flow_id":"f1","handler":"hue","type":"form","step_id":"user",
    "description_placeholders":{"host":"10.0.0.2","n":2.5},
    "errors":{"base":"cannot_connect","host":"untranslated"},
    "data_schema":[
      {"name":"host","type":"string","required":true},
      {"name":"api_token","type":"string"},
      {"name":"Admin_Password","type":"string","required":"yes"},
      {"name":"level","type":"string","selector":{"number":{"min":1,"max":10,"step":0.5}}},
      {"name":"secret","selector":{"text":{"type":"password"}}},
      {"name":"notes","selector":{"text":{"multiline":true}}},
      {"name":"rooms","selector":{"select":{"multiple":true,"options":[{"value":"a","label":"A"}]}}},
      {"name":"mode","type":"select","options":{"b":"Beta","a":"Alpha"}},
      {"name":"pairs","type":"multi_select","options":[["x","Ex"],["y"],7]},
      {"name":"count","type":"integer","valueMin":0,"valueMax":"9"},
      {"name":"fixed","selector":{"constant":{"value":"v"}},"default":"ignored"},
      {"name":"area","selector":{"area":{}}},
      {"name":"interval","type":"float","default":null,"description":{"suggested_value":5}},
      {"name":"kept","type":"integer","default":3,"description":{"suggested_value":5}},
      {"name":"advanced","type":"expandable","schema":[
        {"name":"timeout","type":"integer"},{"name":"verbose","type":"boolean"}]},
      "skipped"
    ]})");
  // Worth noting in the expected output: the number placeholder 2.5 becomes the text "2.5". {port}
  // has no placeholder and stays literal. The object options of mode come out ordered a before b.
  // In pairs, the one-element entry ["y"] is dropped and 7 keeps its number value with the label
  // "7". The text valueMax "9" is dropped. The constant selector's value replaces the field's
  // default. A null default falls back to suggested_value 5, while kept's default 3 wins over its
  // suggested value. An untranslated error key is passed through as it is.
  EXPECT_EQ(ha::EncodeJson(NormalizeFlow(step, "config", "", kTexts)),
            R"({"flowId":"f1","domain":"hue","type":"form","stepId":"user","kind":"config",)"
            R"("placeholders":{"host":"10.0.0.2","n":"2.5"},)"
            R"("title":"Connect 10.0.0.2","description":"Bridge at 10.0.0.2:{port}","fields":[)"
            R"({"name":"host","label":"Host","description":"The bridge's address","type":"text","required":true},)"
            R"({"name":"api_token","label":"api_token","type":"password","required":false},)"
            R"({"name":"Admin_Password","label":"Admin_Password","type":"password","required":false},)"
            R"({"name":"level","label":"level","type":"number","required":false,"min":1,"max":10,"step":0.5},)"
            R"({"name":"secret","label":"secret","type":"password","required":false},)"
            R"({"name":"notes","label":"notes","type":"multiline","required":false},)"
            R"({"name":"rooms","label":"rooms","type":"multiselect","required":false,"options":[{"value":"a","label":"A"}]},)"
            R"({"name":"mode","label":"mode","type":"select","required":false,)"
            R"("options":[{"value":"a","label":"Alpha"},{"value":"b","label":"Beta"}]},)"
            R"({"name":"pairs","label":"pairs","type":"multiselect","required":false,)"
            R"("options":[{"value":"x","label":"Ex"},{"value":7,"label":"7"}]},)"
            R"({"name":"count","label":"count","type":"number","required":false,"min":0},)"
            R"({"name":"fixed","label":"fixed","type":"constant","required":false,"default":"v"},)"
            R"({"name":"area","label":"area","type":"text","required":false},)"
            R"({"name":"interval","label":"interval","type":"number","required":false,"default":5},)"
            R"({"name":"kept","label":"kept","type":"number","required":false,"default":3},)"
            R"({"name":"advanced","label":"Advanced","type":"section","required":false,"fields":[)"
            R"({"name":"timeout","label":"Time-out","description":"Seconds","type":"number","required":false},)"
            R"({"name":"verbose","label":"verbose","type":"boolean","required":false}]}],)"
            R"("errors":{"base":"Cannot reach 10.0.0.2","host":"untranslated"},"lastStep":null})");
}

// Each step type adds only its own keys. Menu labels are translated where a text exists and
// otherwise keep the value or the given label. Abort and create_entry descriptions come from their
// own text keys. create_entry takes its title and entryId from an object result, and uses the step
// title when result is not an object. A flow_id that is not a string becomes "", and
// show_progress_done gets neither title nor description.
TEST(Flows, StepTypesKeepTheirOwnKeys) {
  struct Case {
    std::string step;
    std::string want;
  } cases[] = {
      {R"({"flow_id":"m","handler":"hue","type":"menu","step_id":"pick","menu_options":["a","b"]})",
       R"({"flowId":"m","domain":"hue","type":"menu","stepId":"pick","kind":"config","title":"","description":"",)"
       R"("menu":[{"value":"a","label":"Choice A"},{"value":"b","label":"b"}]})"},
      {R"({"handler":"hue","type":"menu","step_id":"pick","menu_options":{"a":"x","c":"Sea"}})",
       R"({"flowId":"","domain":"hue","type":"menu","stepId":"pick","kind":"config","title":"","description":"",)"
       R"("menu":[{"value":"a","label":"Choice A"},{"value":"c","label":"Sea"}]})"},
      {R"({"flow_id":"a","handler":"hue","type":"abort","reason":"known"})",
       R"({"flowId":"a","domain":"hue","type":"abort","stepId":"","kind":"config","reason":"known",)"
       R"("description":"Already set up"})"},
      {R"({"flow_id":"a","handler":"hue","type":"abort","reason":"odd"})",
       R"({"flowId":"a","domain":"hue","type":"abort","stepId":"","kind":"config","reason":"odd","description":"odd"})"},
      {R"({"flow_id":"p","handler":"hue","type":"progress","step_id":"user","progress_action":"nothing",)"
       R"("description_placeholders":{"host":"h"}})",
       R"({"flowId":"p","domain":"hue","type":"progress","stepId":"user","kind":"config","placeholders":{"host":"h"},)"
       R"("title":"Connect h","description":"Bridge at h:{port}"})"},
      {R"({"flow_id":"e","handler":"hue","type":"external","step_id":"x","url":"https://auth"})",
       R"({"flowId":"e","domain":"hue","type":"external","stepId":"x","kind":"config","title":"","description":"",)"
       R"("url":"https://auth"})"},
      {R"({"flow_id":"c","handler":"hue","type":"create_entry","title":"Hue","result":{"entry_id":"E1","title":"Bridge"}})",
       R"({"flowId":"c","domain":"hue","type":"create_entry","stepId":"","kind":"config","title":"Bridge",)"
       R"("description":"Done","entryId":"E1"})"},
      {R"({"flow_id":"c","handler":"hue","type":"create_entry","title":"Hue","result":"E1"})",
       R"({"flowId":"c","domain":"hue","type":"create_entry","stepId":"","kind":"config","title":"Hue",)"
       R"("description":"Done"})"},
      {R"({"flow_id":7,"handler":"hue","type":"show_progress_done","step_id":"user"})",
       R"({"flowId":"","domain":"hue","type":"show_progress_done","stepId":"user","kind":"config"})"},
  };
  // The step text is streamed on failure, so the failing case can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(ha::EncodeJson(NormalizeFlow(parse(c.step), "config", "", kTexts)), c.want) << c.step;
}

// The handler of an options flow is an entry id, so its texts can only be found under the
// remembered domain or an explicit translation_domain.
TEST(Flows, OptionsFlowsUseTheRememberedDomain) {
  const base::Json texts = parse(R"({"component.hue.options.step.init.title":"Hue options",
                                     "component.zha.options.step.init.title":"ZHA options"})");
  base::Json step = parse(R"({"flow_id":"o1","handler":"ENTRY1","type":"form","step_id":"init"})");
  // A non-empty domain argument is preferred over the handler when no translation_domain is set.
  EXPECT_EQ(FlowTranslationDomain(step, "hue"), "hue");
  base::Json out = NormalizeFlow(step, "options", "hue", texts);
  // The output domain is the domain passed in, not the handler ENTRY1.
  EXPECT_EQ(out["domain"].string_value(), "hue");
  EXPECT_EQ(out["title"].string_value(), "Hue options");
  // Never remembered: the entry id is the handler, and the texts miss.
  EXPECT_EQ(FlowTranslationDomain(step, ""), "ENTRY1");
  // The texts only have component.ENTRY1... keys missing, so the lookup fails and the title is
  // empty.
  EXPECT_EQ(NormalizeFlow(step, "options", "", texts)["title"].string_value(), "");
  // translation_domain outranks both the passed domain and the handler, so the zha texts are found
  // with an empty domain.
  step.Set("translation_domain", "zha");
  EXPECT_EQ(NormalizeFlow(step, "options", "", texts)["title"].string_value(), "ZHA options");
}

// kMax + 1 flows (f0 to f256) are remembered, so exactly one, the oldest, has to be dropped.
TEST(Flows, OptionsFlowsForgetTheOldestBeyondTheLimit) {
  OptionsFlows flows;
  for (std::size_t i = 0; i <= OptionsFlows::kMax; i++) flows.Remember("f" + std::to_string(i), "d" + std::to_string(i));
  EXPECT_EQ(flows.size(), OptionsFlows::kMax);
  EXPECT_EQ(flows.DomainOf("f0"), "");
  EXPECT_EQ(flows.DomainOf("f1"), "d1");
  // Lookup is by the exact flow id; "256" without the f prefix is unknown.
  EXPECT_EQ(flows.DomainOf(std::to_string(OptionsFlows::kMax)), "");
  EXPECT_EQ(flows.DomainOf("f" + std::to_string(OptionsFlows::kMax)), "d" + std::to_string(OptionsFlows::kMax));
  // Remembering again makes a flow the newest.
  flows.Remember("f1", "again");
  // f1 was just refreshed, so the flow dropped to make room for "new" is f2, now the oldest.
  flows.Remember("new", "n");
  EXPECT_EQ(flows.DomainOf("f1"), "again");
  EXPECT_EQ(flows.DomainOf("f2"), "");
  flows.Forget("f1");
  EXPECT_EQ(flows.DomainOf("f1"), "");
  // After the store was full at kMax, forgetting one flow leaves kMax − 1.
  EXPECT_EQ(flows.size(), OptionsFlows::kMax - 1);
}

}  // namespace
}  // namespace tarvel::haadmin
