"""The voice side of the fake Home Assistant (fakeha.py): assist pipelines, the lists of
conversation agents and speech engines, exposed entities, and a scripted Ollama
integration with its configuration flows.

All of it is there only when HOME.json holds "pipelines" or "ollama", so other homes keep
the fake's plain answers. HOME.json may hold "pipelines" (a list of pipeline objects, each with an "id"),
"preferred_pipeline", "agents" (the answer's "agents"; by default Home Assistant's own
agent), "stt" and "tts" (the engine "providers"; empty by default), "exposed" (entity id
to {assistant: bool}) and "ollama": {"load_after_s": S, "entity_after_s": S} (defaults 0).

WebSocket: assist_pipeline/pipeline/list, create (new id "pipeline_N", N from 1),
update (every field given replaces the stored one), delete and set_preferred (an unknown
pipeline_id is refused with "not_found"); conversation/agent/list, stt/engine/list and
tts/engine/list; homeassistant/expose_entity/list and homeassistant/expose_entity
(assistants, entity_ids, should_expose). config/entity_registry/list lists, besides the
home's entities, the conversation entity of each Ollama entry from entity_after_s
seconds after its agent was added.

REST: POST /api/config/config_entries/flow with handler "ollama" answers a form (flow
"flow_N"); POST /api/config/config_entries/flow/<flow> with url and api_key creates the
entry "entry_N" (loaded load_after_s seconds later); GET /api/config/config_entries/entry
lists the entries with their state; POST /api/config/config_entries/subentries/flow with
handler [entry, "conversation"] answers a form, and its step with name and model adds
the agent, whose entity is "conversation.ollama_N"; DELETE
/api/config/config_entries/entry/<entry> removes the entry and its entity (404 for an
unknown one). The fake's own replies ("replies" of HOME.json) come first, so a test can
make any step abort or fail.

Control: GET /fake/voice gives {"pipelines", "preferred_pipeline", "exposed", "entries":
[{"entry_id", "url", "api_key", "state", "entity"}]}; POST /fake/ollama_chat {"text",
"stream"} makes the newest entry's integration call its url + "/api/chat" with its
api_key as Home Assistant's Ollama integration does, and gives {"status", "body"}.
"""

import json
import time

import aiohttp
from aiohttp import web


class Voice:
    def __init__(self, home):
        self.on = "pipelines" in home or "ollama" in home
        self.pipelines = [dict(p) for p in home.get("pipelines", [])]
        self.preferred = home.get("preferred_pipeline")
        self.agents = home.get("agents", [{"id": "conversation.home_assistant", "name": "Home Assistant",
                                           "supported_languages": "*"}])
        self.stt = home.get("stt", [])
        self.tts = home.get("tts", [])
        self.exposed = dict(home.get("exposed", {}))
        script = home.get("ollama", {})
        self.load_after = script.get("load_after_s", 0)
        self.entity_after = script.get("entity_after_s", 0)
        self.made = 0
        self.flows = {}    # flow id -> {"kind": "entry"|"agent", "entry": id}
        self.entries = []  # {"entry_id", "url", "api_key", "created", "agent_at", "entity"}

    def pipeline(self, pid):
        return next((p for p in self.pipelines if p.get("id") == pid), None)

    def next_id(self, prefix):
        self.made += 1
        return "%s_%d" % (prefix, self.made)

    # --- WebSocket -------------------------------------------------------------------
    def command(self, kind, cmd):
        """(True, result) or (False, (code, message)) for a command it knows; None otherwise."""
        if not self.on:
            return None
        fields = {k: v for k, v in cmd.items() if k not in ("id", "type", "pipeline_id")}
        if kind == "assist_pipeline/pipeline/list":
            return True, {"pipelines": self.pipelines, "preferred_pipeline": self.preferred}
        if kind == "assist_pipeline/pipeline/create":
            made = dict(fields, id=self.next_id("pipeline"))
            self.pipelines.append(made)
            return True, made
        if kind in ("assist_pipeline/pipeline/update", "assist_pipeline/pipeline/delete",
                    "assist_pipeline/pipeline/set_preferred"):
            p = self.pipeline(cmd.get("pipeline_id"))
            if p is None:
                return False, ("not_found", "Unable to find pipeline_id %s" % cmd.get("pipeline_id"))
            if kind.endswith("/update"):
                p.update(fields)
                return True, p
            if kind.endswith("/delete"):
                self.pipelines.remove(p)
            else:
                self.preferred = p["id"]
            return True, None
        if kind == "conversation/agent/list":
            return True, {"agents": self.agents}
        if kind == "stt/engine/list":
            return True, {"providers": self.stt}
        if kind == "tts/engine/list":
            return True, {"providers": self.tts}
        if kind == "homeassistant/expose_entity/list":
            return True, {"exposed_entities": self.exposed}
        if kind == "homeassistant/expose_entity":
            for eid in cmd.get("entity_ids", []):
                for a in cmd.get("assistants", []):
                    self.exposed.setdefault(eid, {})[a] = cmd.get("should_expose")
            return True, None
        return None

    def registry(self):
        now = time.monotonic()
        return [{"entity_id": e["entity"], "config_entry_id": e["entry_id"], "platform": "ollama"}
                for e in self.entries if e["agent_at"] is not None and now - e["agent_at"] >= self.entity_after]

    # --- REST ------------------------------------------------------------------------
    def rest(self, method, path, body):
        """A web.Response for a request it knows, else None."""
        base = "config/config_entries/"
        if not self.on or not path.startswith(base):
            return None
        rest = path[len(base):]
        data = json.loads(body or "null") or {}
        if method == "POST" and rest == "flow":
            if data.get("handler") != "ollama":
                return web.json_response({"message": "Invalid handler specified"}, status=404)
            fid = self.next_id("flow")
            self.flows[fid] = {"kind": "entry"}
            return web.json_response({"type": "form", "flow_id": fid, "handler": "ollama", "step_id": "user",
                                      "data_schema": [{"name": "url", "required": True}], "errors": {}})
        if method == "POST" and rest.startswith("flow/"):
            if self.flows.pop(rest[len("flow/"):], None) is None:
                return web.json_response({"message": "Invalid flow specified"}, status=404)
            eid = self.next_id("entry")
            self.entries.append({"entry_id": eid, "url": data.get("url"), "api_key": data.get("api_key"),
                                 "created": time.monotonic(), "agent_at": None, "entity": ""})
            return web.json_response({"type": "create_entry", "handler": "ollama", "title": data.get("url"),
                                      "result": {"entry_id": eid, "domain": "ollama"}})
        if method == "GET" and rest == "entry":
            now = time.monotonic()
            return web.json_response([{"entry_id": e["entry_id"], "domain": "ollama", "title": e["url"],
                                       "state": "loaded" if now - e["created"] >= self.load_after else "setup_in_progress"}
                                      for e in self.entries])
        if method == "POST" and rest == "subentries/flow":
            handler = data.get("handler") or [None, None]
            if self.entry(handler[0]) is None or handler[1] != "conversation":
                return web.json_response({"message": "Invalid handler specified"}, status=404)
            fid = self.next_id("flow")
            self.flows[fid] = {"kind": "agent", "entry": handler[0]}
            return web.json_response({"type": "form", "flow_id": fid, "step_id": "set_options", "errors": None})
        if method == "POST" and rest.startswith("subentries/flow/"):
            flow = self.flows.pop(rest[len("subentries/flow/"):], None)
            if flow is None:
                return web.json_response({"message": "Invalid flow specified"}, status=404)
            e = self.entry(flow["entry"])
            e["agent_at"] = time.monotonic()
            e["entity"] = self.next_id("conversation.ollama")
            e["agent"] = {"name": data.get("name"), "model": data.get("model")}
            return web.json_response({"type": "create_entry", "title": data.get("name")})
        if method == "DELETE" and rest.startswith("entry/"):
            e = self.entry(rest[len("entry/"):])
            if e is None:
                return web.json_response({"message": "Config entry not found"}, status=404)
            self.entries.remove(e)
            return web.json_response({"require_restart": False})
        return None

    def entry(self, eid):
        return next((e for e in self.entries if e["entry_id"] == eid), None)

    # --- control ---------------------------------------------------------------------
    async def control_state(self, request):
        return web.json_response({"pipelines": self.pipelines, "preferred_pipeline": self.preferred,
                                  "exposed": self.exposed,
                                  "entries": [{k: e.get(k) for k in ("entry_id", "url", "api_key", "entity", "agent")}
                                              for e in self.entries]})

    async def control_chat(self, request):
        ask = await request.json()
        if not self.entries:
            return web.json_response({"error": "no Ollama entry"}, status=409)
        e = self.entries[-1]
        body = {"model": e.get("agent", {}).get("model", "tarvel:latest"),
                "messages": [{"role": "user", "content": ask.get("text", "")}], "stream": ask.get("stream", False)}
        async with aiohttp.ClientSession() as session:
            async with session.post(e["url"] + "/api/chat", json=body,
                                    headers={"Authorization": "Bearer " + (e["api_key"] or "")}) as r:
                return web.json_response({"status": r.status, "body": await r.text()})
