// The MQTT explorer: the hub's on-demand look into the home's MQTT broker. It connects
// when a route uses it (never within 10 s of a failed attempt), subscribes to "#" and
// "$SYS/#", keeps the latest message of each topic in a table of at most 10000 topics,
// and closes the connection at the first 15-second tick after 120 s without use. The
// broker settings live in mqtt-explorer.json of the data directory, which wins over
// TARVEL_MQTT_HOST and the default host. Everything here is guarded by one mutex; dialling,
// subscribing and closing a client run outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"
#include "mqttc/client.h"

namespace tarvel::api {

class Server;
class Router;

// The broker settings of mqtt-explorer.json.
struct MqttSettings {
  std::string Host;
  std::int64_t Port = 0;  // 0 means 1883
  std::string Username;
  std::string Password;
};
void jsonFields(base::JsonRecord& r, MqttSettings& s);

// One topic of the table.
struct MqttTopic {
  std::string Topic;
  std::string Payload;  // the first 8192 bytes when valid UTF-8, else ""
  bool Binary = false;
  std::int64_t Size = 0;
  bool Retain = false;
  std::int64_t Count = 0;
  base::Time Updated;
};
void jsonFields(base::JsonRecord& r, MqttTopic& t);

inline constexpr std::size_t kMqttMaxTopics = 10000;
inline constexpr std::size_t kMqttPreview = 8192;
inline constexpr char kMqttFile[] = "mqtt-explorer.json";
inline constexpr char kMqttDefaultHost[] = "mosquitto";

// "[host]:port" for an IPv6 address, else "host:port".
std::string mqttAddress(const std::string& host, std::int64_t port);

class MqttExplorer {
 public:
  explicit MqttExplorer(Server& s) : s_(s) {}
  ~MqttExplorer();  // closes the connection and waits for its tasks

  // The settings in use: the file's when it holds a host, else TARVEL_MQTT_HOST or the
  // default host on port 1883 without credentials.
  MqttSettings conf() const;
  std::string settingsPath() const;
  // Marks a use and starts a connection attempt when none stands or runs and the last
  // failure is at least 10 s old; returns at once.
  void use();
  // The current client, or null.
  std::shared_ptr<mqttc::Client> client();
  // Detaches the connection, drops the table and the error state, then closes it.
  void reset();
  void clear();

  struct Status {
    bool connected = false, connecting = false;
    std::string error;
    std::size_t topics = 0;
    std::int64_t received = 0;
    base::Time since;
  };
  Status status();
  std::vector<MqttTopic> topics(const std::string& prefix, const std::string& q);

  // The receiving side, in the client's reader thread.
  void onMessage(std::string_view topic, std::string_view payload, bool retain);

 private:
  void connectTask(MqttSettings conf);
  void watch(std::shared_ptr<mqttc::Client> c);
  void spawn(std::function<void()> fn);

  Server& s_;
  std::mutex mu_;
  std::shared_ptr<mqttc::Client> client_;       // guarded by mu_
  std::map<std::string, MqttTopic> topics_;     // guarded by mu_
  base::Time lastUse_, since_, failed_;         // guarded by mu_
  bool hasFailed_ = false;                      // guarded by mu_
  std::string err_;                             // guarded by mu_
  bool dialing_ = false;                        // guarded by mu_
  std::int64_t received_ = 0;                   // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Task> tasks_;                     // guarded by mu_
};

void routeMQTT(Router& r, Server& s);

}  // namespace tarvel::api
