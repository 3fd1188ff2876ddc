/*
 * Reads and writes WebSocket frame text. DecodeMessage parses the text into generic JSON and then
 * binds it leniently as a Message. The result and event data stay raw for later Decode calls.
 */
#include "ha/wire.h"

namespace tarvel::ha {


void jsonFields(base::JsonRecord& r, RemoteError& v) {
  r.Name("ha.remoteError").Field("code", v.code).Field("message", v.message);
}

void jsonFields(base::JsonRecord& r, Message& v) {
  r.Name("ha.message")
      .Field("id", v.id)
      .Field("type", v.type)
      .Field("success", v.success)
      .Field("result", v.result)
      .Field("error", v.error)
      .Field("event", v.event)
      .Field("ha_version", v.ha_version)
      .Field("message", v.message);
}

std::string EncodeJson(const Json& v) {
  base::JsonWriter w;
  w.Value(v);
  auto text = w.Finish();
  // A failed write yields the text "null", so callers always get JSON text.
  return text.ok() ? *text : std::string("null");
}

base::Result<Json> DecodeJson(std::string_view text) { return base::ParseJson(text); }

base::Result<Message> DecodeMessage(std::string_view text) {
  TRY(Json v, base::ParseJson(text));
  return Decode<Message>(v);
}

}  // namespace tarvel::ha
