package pluginsdk

// Replays the hub's own replies, recorded from a running hub into testdata/replies.json
// (operation to its result, as the hub sent it), through every wrapper of the SDK: a
// wrapper whose types do not fit what the hub sends fails here, not in a plugin.

import (
	"context"
	"encoding/json"
	"os"
	"testing"
)

func recordedHub(t *testing.T) *Client {
	t.Helper()
	data, err := os.ReadFile("testdata/replies.json")
	if err != nil {
		t.Skip("no recorded replies:", err)
	}
	var replies map[string]json.RawMessage
	if err := json.Unmarshal(data, &replies); err != nil {
		t.Fatal(err)
	}
	old := hostTransport
	t.Cleanup(func() { hostTransport = old })
	hostTransport = func(request []byte) []byte {
		var r struct {
			Op string `json:"op"`
		}
		_ = json.Unmarshal(request, &r)
		result, ok := replies[r.Op]
		if !ok {
			t.Errorf("no recorded reply for %s", r.Op)
			return []byte(`{"error":{"code":"not_found","message":"not recorded"}}`)
		}
		out, _ := json.Marshal(map[string]json.RawMessage{"result": result})
		return out
	}
	return &Client{ID: "recorded"}
}

func TestWrappersDecodeTheHubsReplies(t *testing.T) {
	c := recordedHub(t)
	ctx := context.Background()
	check := func(op string, err error) {
		t.Helper()
		if err != nil {
			t.Errorf("%s: %v", op, err)
		}
	}

	c.Log(ctx, "info", "replay")
	check("health.report", c.Health(ctx, "healthy", ""))
	settings, err := c.Settings(ctx)
	check("settings.get", err)
	if settings == nil {
		t.Errorf("settings.get: no settings object")
	}
	check("storage.set", c.Set(ctx, "probe", map[string]any{"n": 2}))
	var stored struct {
		N int `json:"n"`
	}
	found, err := c.Get(ctx, "probe", &stored)
	check("storage.get", err)
	if !found || stored.N != 2 {
		t.Errorf("storage.get: found %v, value %+v", found, stored)
	}
	fetched, err := c.Fetch(ctx, "GET", "http://127.0.0.1/doors", nil, "")
	check("net.fetch", err)
	if !fetched.OK || fetched.Status != 200 || len(fetched.JSON) == 0 {
		t.Errorf("net.fetch: %+v", fetched)
	}
	check("notify.attention", c.Attention(ctx, "probe", "info", Text("Probe", "探针"), Text("A probe item", "探针项")))
	check("notify.clear", c.ClearAttention(ctx, "probe"))
	home, err := c.HomeContext(ctx, "living")
	check("context.get", err)
	if len(home) == 0 {
		t.Errorf("context.get: an empty context")
	}
	check("notify.push", c.Push(ctx, "probe", false, ""))
	check("center.record", c.Record(ctx, "probe", "a test", "d_light", "turnOff"))
	action, err := c.Request(ctx, "d_light", "turnOff", nil, "probe")
	check("actions.request", err)
	if !action.Permitted || action.Outcome == "" || action.Explanation.En == "" || action.Explanation.Zh == "" {
		t.Errorf("actions.request: %+v", action)
	}
	check("ui.publish", c.PublishView(ctx, "main", map[string]any{}))
}
