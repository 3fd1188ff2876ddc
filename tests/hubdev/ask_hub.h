// A hubdev whose assistant speaks to the fake model of tests/fakellm, with the AI
// settings pointing at it, and the calls the assistant tests make.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_llm.h"
#include "hubdev_client.h"

namespace tarvel::hubdevtest {

struct AskHub {
  std::unique_ptr<fakellm::FakeLlm> llm;
  std::unique_ptr<Hubdev> hub;

  // extra: more members of the AI settings; args: more arguments of hubdev.
  bool Start(const std::string& extra = "", std::vector<std::string> args = {}) {
    auto fake = fakellm::FakeLlm::Start();
    if (!fake.ok()) return false;
    llm = std::move(*fake);
    args.insert(args.begin(), {"--data", "DATA"});
    hub = std::make_unique<Hubdev>(std::move(args));
    if (!hub->Serving()) return false;
    return Send("PUT", "/api/v1/intelligence/ai", Settings(extra)).ends_with(" 200");
  }
  std::string Settings(const std::string& extra) const {
    return R"({"enabled":true,"provider":"local","baseURL":")" + llm->URL() + R"(/v1","model":"m1")" + extra + "}";
  }
  std::string Send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& more = "") {
    return hub->Curl(more + " -X " + method + " -H 'Content-Type: application/json' -w ' %{http_code}' " +
                     (body.empty() ? "" : "-d " + shellQuote(body) + " ") + shellQuote(hub->url + path));
  }
  std::string Ask(const std::string& text, const std::string& more = "") {
    return Send("POST", "/api/v1/ai/ask", R"({"lang":"en","messages":[{"role":"user","content":")" + text + R"("}]})",
                more);
  }
  std::string Log() {
    base::Result<base::Json> log = llm->Log();
    return log.ok() ? *base::ToJson(*log) : "null";
  }
};

}  // namespace tarvel::hubdevtest
