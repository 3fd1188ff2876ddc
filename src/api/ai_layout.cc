// Two model features of the home page: a proposed page from a sentence
// (POST /api/v1/ai/layout), checked with the rules of a saved page and returned beside
// the current one without saving anything, and a question about what a camera sees now
// (POST /api/v1/ai/camera), asked only where the owner lets pictures reach the model.
#include <string>
#include <vector>

#include "ai/llm.h"
#include "ai/text.h"
#include "ai/tooltext.h"
#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/ai_proposals.h"
#include "api/assistant.h"
#include "api/dashboard.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Caps the device list handed to aiDevices for the prompt at 120 devices.
constexpr std::size_t kMostDevices = 120;
// The current page's JSON is cut to 4000 bytes by ai::cutText before it reaches the prompt.
constexpr std::size_t kPageBytes = 4000;
// A camera question is cut to 500 bytes before cameraLook gets it.
constexpr std::size_t kQuestionBytes = 500;

// The reply is bound below into a Dashboard, so the keys shown in the JSON line (cards, type, id,
// devices, title) must match what that binding reads.
const char* const kLayoutSystem =
    "You arrange a smart home's home page. It is a list of cards; types: greeting, climate, notices, health, "
    "energy,\n"
    "scenes, rooms (all rooms), room (id = room id), devices (devices = device ids, title), device (id = device "
    "id), activity, cameras,\n"
    "camera (id = camera entity), people, suggestions. Follow the person's wish, keep what they did not mention. "
    "Reply with JSON only:\n"
    R"({"cards":[{"type":"...","id":"...","devices":["..."],"title":"..."}]})";

// Text must be non-blank after trimming; Lang selects the answer language.
struct LayoutBody {
  std::string Text;
  std::string Lang;
};
void jsonFields(base::JsonRecord& r, LayoutBody& b) { r.Name("api.layoutBody").Field("text", b.Text).Field("lang", b.Lang); }

struct CameraBody {
  std::string Entity;
  std::string Question;
  std::string Lang;
};
void jsonFields(base::JsonRecord& r, CameraBody& b) {
  r.Name("api.cameraBody").Field("entity", b.Entity).Field("question", b.Question).Field("lang", b.Lang);
}

}  // namespace

// Runs in order: gate, body check, current page read as the caller, room and camera lists, one
// model call, then decode, check and answer. Nothing is saved; the person's client saves the
// proposal, if at all, through the page route.
void aiLayout(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, "write");
  if (!gate.first) return;
  const ai::AISettings& a = gate.second;
  LayoutBody body;
  // An unreadable body and blank text both answer 400 bad_text.
  if (!readBodyN(req, body, kBodyLimit).ok() || base::TrimSpace(body.Text).empty())
    return writeError(w, 400, "bad_text", "say how you want the home page");
  const auth::Principal& p = *principal(req);
  // The page is read through the dashboard route as p, so the model sees and the answer returns
  // the page this caller would see.
  const InnerReply page = inner(s, req.ctx, p, "GET", "/api/v1/dashboard", {}, std::nullopt);
  // Stays "[]" when there is no store, when Rooms fails or when it cannot be encoded.
  std::string rooms = "[]";
  base::Json cameras = base::Json::Array();
  if (s.store != nullptr) {
    if (base::Result<std::vector<model::Room>> list = s.store->Rooms(); list.ok())
      rooms = base::ToJson(*list).value_or("[]");
    // Each camera becomes "entity_id friendly_name", with the name left empty when it is not a
    // string.
    for (const ha::State& st : s.store->StatesWithPrefix({"camera."})) {
      const base::Json& name = st.attributes["friendly_name"];
      cameras.Push(st.entity_id + " " + (name.is_string() ? name.string_value() : ""));
    }
  }
  const std::string user = "Wish: " + std::string(base::TrimSpace(body.Text)) +
                           "\nCurrent page: " + ai::cutText(base::TrimSpace(page.body), kPageBytes) +
                           "\nRooms: " + rooms +
                           "\nDevices: " + ai::modelJSON(aiDevices(s, &p, "", "", "", kMostDevices)) +
                           "\nCameras: " + ai::modelJSON(cameras);
  base::Result<std::string> reply = oneShot(s, req.ctx, p, "write", kLayoutSystem, user, 1500, true, a);
  if (!reply.ok()) return aiFail(w, reply.error());
  base::Result<base::Json> object = ai::jsonObject(*reply);
  if (!object.ok()) return writeError(w, 502, "model_error", object.error().message());
  Dashboard proposed;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  if (base::Status st = d.Bind(*object, proposed); !st.ok())
    return writeError(w, 502, "model_error", st.error().message());
  if (base::Status st = checkDashboard(proposed); !st.ok())
    return writeError(w, 422, "no_layout", st.error().message());
  // Checked after checkDashboard, so a proposal with no cards also answers 422 no_layout.
  if (proposed.Cards.empty()) return writeError(w, 422, "no_layout", "the model gave no cards");
  // The current page goes back as "previous" so the client can show both; when its body does not
  // parse, previous is a JSON null.
  const base::Json previous = base::ParseJson(page.body, {.first_value_only = true}).value_or(base::Json());
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("dashboard", proposed);
    jw.Field("previous", previous);
    jw.Field("model", a.Model);
    jw.EndObject();
  });
}

// Hosted models get pictures only when the owner allows it; a local model is let through whatever
// that setting says.
void aiCamera(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, "camera");
  if (!gate.first) return;
  const ai::AISettings& a = gate.second;
  if (!a.Privacy.CloudCamera && !a.Local)
    return writeError(w, 409, "privacy",
                      "camera pictures are kept from hosted models; allow them on the Intelligence page or use a "
                      "model at home");
  // Only refused when the model's capabilities are known; with no Caps the request goes on to the
  // model.
  if (a.Caps && !a.Caps->Vision) return writeError(w, 409, "no_vision", "the chosen model cannot look at pictures");
  CameraBody body;
  // Unlike aiLayout, the decoder's own message is answered here; an empty entity or question is
  // left to cameraLook.
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  // Entity checking and the snapshot happen in cameraLook, as this principal; its errors,
  // including a bad camera id, go through aiFail.
  const AiCall call{&s, *principal(req), body.Lang, a};
  base::Result<base::Json> seen = cameraLook(s, req.ctx, call, body.Entity, ai::cutText(body.Question, kQuestionBytes));
  if (!seen.ok()) return aiFail(w, seen.error());
  // cameraLook's {camera, seen, at} object is answered as it is.
  writeJSON(w, 200, *seen);
}

}  // namespace tarvel::api
