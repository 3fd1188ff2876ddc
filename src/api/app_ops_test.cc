/*
 * Tests specFor, which turns an app definition into a JSON record, optionally on top of an earlier
 * record. The cases cover image naming, trimming of devices and ports, derived fields, and which
 * fields of the earlier record are kept.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

#include "api/apps.h"
#include "apps/repo.h"
#include "base/json.h"

namespace tarvel::api {
namespace {

// The expectations below rely on slug core_demo and version 1.2.
apps::App definition(std::string image) {
  apps::App a;
  a.Slug = "core_demo";
  a.Version = "1.2";
  a.Image = std::move(image);
  return a;
}

TEST(SpecFor, ImageGetsTheArchitectureAndAVersionTag) {
  struct Case {
    const char* image;
    const char* want;
  } cases[] = {
      {"owner/{arch}-addon", "owner/aarch64-addon:1.2"},
      {"owner/addon:3", "owner/addon:3"},
      {"registry:5000/owner/addon", "registry:5000/owner/addon:1.2"},
      {"{arch}/{arch}", "aarch64/aarch64:1.2"},
      {"plain", "plain:1.2"},
  };
  // Every {arch} becomes aarch64, and ":1.2" is added only when the image has no tag; the colon in
  // "registry:5000" belongs to the host, so that image still gets one.
  for (const Case& c : cases) EXPECT_EQ(specFor(definition(c.image), nullptr)["image"].string_value(), c.want);
}

TEST(SpecFor, RecordFields) {
  apps::App a = definition("x/y");
  a.Devices = {"/dev/ttyUSB0:/dev/ttyUSB0:rwm", "/dev/mem"};
  // The port with no host port is left out of the record.
  a.Ports = {{"80/tcp", 8000}, {"53/udp", std::nullopt}};
  a.Ingress = true;
  a.IngressPort = 0;
  a.USB = true;
  const base::Json first = specFor(a, nullptr);
  EXPECT_EQ(*base::ToJson(first["devices"]), R"(["/dev/ttyUSB0","/dev/mem"])");
  EXPECT_EQ(*base::ToJson(first["ports"]), R"({"80/tcp":8000})");
  EXPECT_TRUE(first["privileged"].is_null());
  EXPECT_TRUE(first["environment"].is_null());
  EXPECT_TRUE(first["serial"].bool_value());
  EXPECT_TRUE(first["init"].bool_value());
  EXPECT_EQ(first["hostname"].string_value(), "core-demo");
  EXPECT_FALSE(first.Find("webui"));
  // With IngressPort 0 the port comes from the CRC-32 of the slug, and crc % 3000 + 62000 keeps it
  // within 62000..64999.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>("core_demo"), 9);
  EXPECT_EQ(first["ingressPort"].Int64(), static_cast<std::int64_t>(crc % 3000 + 62000));
  EXPECT_EQ(first["token"].string_value().size(), 64u);

  // Again over the first record: the token and the owner's mapping stay; a record
  // without ports gets the definition's again.
  base::Json prev = first;
  prev.Set("ports", base::Json::Object());
  const base::Json again = specFor(a, &prev);
  EXPECT_EQ(again["token"].string_value(), first["token"].string_value());
  EXPECT_EQ(*base::ToJson(again["ports"]), "{}");
  prev.Set("ports", base::Json());
  // An empty token makes specFor issue a new one.
  prev.Set("token", "");
  const base::Json fresh = specFor(a, &prev);
  EXPECT_EQ(*base::ToJson(fresh["ports"]), R"({"80/tcp":8000})");
  EXPECT_NE(fresh["token"].string_value(), first["token"].string_value());

  a.IngressPort = 8099;
  EXPECT_EQ(specFor(a, nullptr)["ingressPort"].Int64(), 8099);
}

}  // namespace
}  // namespace tarvel::api
