// The server's plugin host state: what the hub's side of the plugin runtime, the Plugin
// API and the store routes share. One lock guards every field and is held only for short
// reads and writes, never while the manager, a plugin or a file is called.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/pluginapi.h"

namespace tarvel::api {

// Where a process plugin reaches the Plugin API before SetPluginAPIURL was called.
inline constexpr std::string_view kDefaultPluginAPIURL = "http://127.0.0.1:8080/plugin-api/v1";

struct PluginHost {
  std::mutex mu;
  std::string apiURL;  // guarded by mu; "" until Server::SetPluginAPIURL

  std::once_flag handlersOnce;
  std::unique_ptr<const OpTable> handlers;  // set once under handlersOnce, then only read
};

}  // namespace tarvel::api
