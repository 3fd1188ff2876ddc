// The home context routes on the whole hub with its live engine, the documents' sources
// set as the features that own them set them: the drying comparison, the tariff and the
// arrival, weather and laundry adders.
#include <gtest/gtest.h>

#include "api/server.h"
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

std::string keys(const base::Json& object) {
  std::string out;
  for (const base::JsonMember& m : object.members()) out += (out.empty() ? "" : ",") + m.key;
  return out;
}

base::Json parse(const Reply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return base::ParseJson(r.body).value_or(base::Json());
}

void setSources(Hub& h) {
  api::ContextSources& src = h.server->contextSources;
  src.dryByRoom = [](const std::string& room) { return std::string(room == "bedroom" ? "dehumidifier" : ""); };
  // The last of two periods covers the whole day at the lower price.
  src.touSettings = [] {
    return api::TouSettings{true, {{"dear", "03:00", "04:00", 0.5}, {"all", "00:00", "00:00", 0.1}}};
  };
  // Each adder sees what the ones before it added.
  src.arrivalContext = [](base::Json& doc, const base::Time&) { doc.Set("arrival_at", doc["home_mode"]); };
  src.weatherContext = [](base::Json& doc, const base::Time&) {
    if (doc["price_band"].string_value() == "valley") doc.Set("pre_dry", 2);
  };
  src.laundryContext = [](base::Json& doc, const base::Time&) {
    if (doc.Find("pre_dry") != nullptr) doc.Set("laundry", true);
  };
}

TEST(HubHomeContext, SourcesAddTheirKeysInOrder) {
  Hub hub({.setup = setSources});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  base::Json all = parse(hub.Get("/api/v1/context"));
  EXPECT_EQ(keys(all), "home,pushTo,rooms,schema");
  EXPECT_EQ(keys(all["rooms"]), "bathroom,bedroom,entrance,living") << "by room id";
  const base::Json& home = all["home"];
  EXPECT_EQ(keys(home), "schema,home_mode,price_band,arrival_at,pre_dry,laundry");
  EXPECT_EQ(home["arrival_at"], home["home_mode"]);

  base::Json bedroom = parse(hub.Get("/api/v1/context/rooms/bedroom"));
  EXPECT_EQ(bedroom, all["rooms"]["bedroom"]);
  const std::string k = keys(bedroom);
  EXPECT_TRUE(k.starts_with("schema,home_mode,room_id,room,")) << k;
  EXPECT_TRUE(k.ends_with(",dry_by,price_band,arrival_at,pre_dry,laundry") ||
              k.ends_with(",dry_by,occupied,price_band,arrival_at,pre_dry,laundry"))
      << k;
  EXPECT_EQ(bedroom["dry_by"].string_value(), "dehumidifier");
  EXPECT_EQ(all["rooms"]["living"].Find("dry_by"), nullptr);
  EXPECT_EQ(hub.Get("/api/v1/context/rooms/garage").body,
            R"({"error":{"code":"not_found","message":"no such room"}})" "\n");
}

}  // namespace
}  // namespace tarvel::hubkit
