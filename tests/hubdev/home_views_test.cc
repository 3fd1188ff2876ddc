// The home's device, room and summary routes and the events stream on a hub without a
// cluster: the replies are the store's own, byte for byte, and the events stream
// carries the store's device changes in order to every subscriber.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The reply with every time text replaced by "T" (the synthetic home's times follow the
// clock of the run), so two runs compare byte for byte.
std::string timeless(const std::string& body) {
  char path[] = "/tmp/timeless-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  (void)!::write(fd, body.data(), body.size());
  ::close(fd);
  std::string out = output(
      "/usr/bin/python3 -c " +
      shellQuote("import re, sys\nsys.stdout.write(re.sub(r'\"\\d{4}-\\d\\d-\\d\\dT[0-9:.]+(Z|[+-]\\d\\d:\\d\\d)\"', "
                 "'\"T\"', sys.stdin.read()))") +
      " < " + path);
  ::unlink(path);
  return out;
}

TEST(HomeViews, ListsAreTheStoresOwn) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  const std::string golden = std::string(TARVEL_HUBDEV_TESTDATA) + "/home_views/";
  struct Case {
    const char* path;
    const char* file;
  } cases[] = {
      {"/api/v1/devices", "devices.json"},           {"/api/v1/devices?room=living", "devices_living.json"},
      {"/api/v1/devices?type=light", "devices_light.json"}, {"/api/v1/rooms", "rooms.json"},
      {"/api/v1/rooms/living", "room_living.json"},  {"/api/v1/home", "home.json"},
  };
  for (const Case& c : cases) {
    const std::string body = hub.Curl(shellQuote(hub.url + c.path));
    if (std::getenv("HUBDEV_WRITE_GOLDEN") != nullptr) {
      ASSERT_TRUE(base::WriteFileDurable(golden + c.file, timeless(body)).ok());
    }
    EXPECT_EQ(timeless(body), base::ReadFile(golden + c.file).value_or("(no golden file)")) << c.path;
    EXPECT_EQ(pyCheck(body, R"PY(
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            assert k not in ("node", "nodeName", "paths", "hardware"), k
            walk(x)
    elif isinstance(v, list):
        for x in v:
            walk(x)
walk(d)
)PY"),
              "ok\n")
        << c.path;
  }
  // One device as the store holds it.
  base::Json all = hub.GetJSON("/api/v1/devices");
  ASSERT_GT(all["devices"].size(), 0u);
  const std::string first = *base::ToJson(all["devices"][0]);
  EXPECT_EQ(hub.Curl(shellQuote(hub.url + "/api/v1/devices/" + all["devices"][0]["id"].string_value())),
            first + "\n");
}

// Two subscribers of the events stream; each prints the id and power of the first five
// "device.updated" events of the lights it was told about.
constexpr const char kSubscribers[] = R"PY(
import asyncio, json, sys, urllib.request, websockets
url, ready, ids = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
req = urllib.request.Request(url + "/api/v1/auth/login", method="POST",
                             data=b'{"username":"admin","password":"right-password"}',
                             headers={"Content-Type": "application/json"})
cookie = "; ".join(h.split(";")[0] for h in urllib.request.urlopen(req).headers.get_all("Set-Cookie"))
async def one(ws):
    seen = []
    while len(seen) < 5:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 30))
        if msg["type"] == "device.updated" and msg["id"] in ids:
            seen.append("%s=%s" % (ids.index(msg["id"]), msg["device"]["state"]["power"]))
    return " ".join(seen)
async def main():
    wsurl = url.replace("http://", "ws://") + "/api/v1/events"
    async with websockets.connect(wsurl, extra_headers={"Cookie": cookie}) as a, \
               websockets.connect(wsurl, extra_headers={"Cookie": cookie}) as b:
        for ws in (a, b):
            assert json.loads(await ws.recv())["type"] == "hello"
        open(ready, "w").close()
        print(*(await asyncio.gather(one(a), one(b))), sep="\n")
asyncio.run(main())
)PY";

TEST(HomeViews, EventsStreamCarriesStoreChangesInOrder) {
  Hubdev hub({"--data", "DATA"});
  ASSERT_TRUE(hub.Serving());
  auto idOf = [&](const std::string& entity) {
    const base::Json all = hub.GetJSON("/api/v1/devices");
    for (const base::Json& d : all["devices"].items())
      for (const base::Json& e : d["backingEntities"].items())
        if (e.string_value() == entity) return d["id"].string_value();
    return std::string();
  };
  const std::string bedroom = idOf("light.bedroom"), ceiling = idOf("light.living_ceiling");
  ASSERT_FALSE(bedroom.empty());
  ASSERT_FALSE(ceiling.empty());

  base::TempDir dir = *base::TempDir::Make("events-");
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("subs.py"), kSubscribers).ok());
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", dir.Join("subs.py"), hub.url, dir.Join("ready"), bedroom + "," + ceiling};
  o.out = base::Stdio::WriteTo(dir.Join("out"));
  o.err = base::Stdio::WriteTo(dir.Join("err"));
  auto py = base::Process::Spawn(o);
  ASSERT_TRUE(py.ok());
  ASSERT_TRUE(eventually([&] { return base::Exists(dir.Join("ready")); }))
      << base::ReadFile(dir.Join("err")).value_or("");

  for (const char* line : {"state light.bedroom on", "state light.living_ceiling on", "state light.bedroom off",
                           "state light.living_ceiling off", "state light.bedroom on"})
    EXPECT_EQ(hub.Command(line), "ok") << line;
  (*py)->Wait();
  EXPECT_EQ(base::ReadFile(dir.Join("out")).value_or(""),
            "0=True 1=True 0=False 1=False 0=True\n0=True 1=True 0=False 1=False 0=True\n")
      << base::ReadFile(dir.Join("err")).value_or("");
}

}  // namespace
}  // namespace tarvel
