#include "ha/wire.h"

namespace tarvel::ha {

using base::JsonDecoder;
using base::JsonFields;
using base::Status;

Status fromJson(const Json& j, RemoteError& v, JsonDecoder& d) {
  return JsonFields(d, "ha.remoteError").Field("code", v.code).Field("message", v.message).Bind(j);
}

Status fromJson(const Json& j, Message& v, JsonDecoder& d) {
  return JsonFields(d, "ha.message")
      .Field("id", v.id)
      .Field("type", v.type)
      .Field("success", v.success)
      .Field("result", v.result)
      .Field("error", v.error)
      .Field("event", v.event)
      .Field("ha_version", v.ha_version)
      .Field("message", v.message)
      .Bind(j);
}

std::string EncodeJson(const Json& v) {
  base::JsonWriter w;
  w.Value(v);
  auto text = w.Finish();
  return text.ok() ? *text : std::string("null");
}

base::Result<Json> DecodeJson(std::string_view text) { return base::ParseJson(text); }

base::Result<Message> DecodeMessage(std::string_view text) {
  TRY(Json v, base::ParseJson(text));
  return Decode<Message>(v);
}

}  // namespace tarvel::ha
