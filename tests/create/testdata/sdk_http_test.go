package pluginsdk

import (
	"context"
	"encoding/json"
	"errors"
	"net/http"
	"net/http/httptest"
	"strings"
	"sync"
	"testing"
	"time"
)

// hub is a loopback Plugin API: answer decides each reply; every request is recorded.
type hub struct {
	mu     sync.Mutex
	calls  []map[string]any
	times  []time.Time
	auth   []string
	answer func(n int, op string, args map[string]any) (int, string)
}

func (h *hub) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	var req struct {
		Op   string         `json:"op"`
		Args map[string]any `json:"args"`
	}
	_ = json.NewDecoder(r.Body).Decode(&req)
	h.mu.Lock()
	n := len(h.calls)
	h.calls = append(h.calls, map[string]any{"op": req.Op, "args": req.Args, "path": r.URL.Path})
	h.times = append(h.times, time.Now())
	h.auth = append(h.auth, r.Header.Get("Authorization"))
	h.mu.Unlock()
	status, body := h.answer(n, req.Op, req.Args)
	w.WriteHeader(status)
	_, _ = w.Write([]byte(body))
}

func (h *hub) ops() []string {
	h.mu.Lock()
	defer h.mu.Unlock()
	var out []string
	for _, c := range h.calls {
		out = append(out, c["op"].(string))
	}
	return out
}

func start(t *testing.T, answer func(n int, op string, args map[string]any) (int, string)) (*hub, *Client) {
	h := &hub{answer: answer}
	srv := httptest.NewServer(h)
	t.Cleanup(srv.Close)
	t.Setenv("TARVEL_PLUGIN_API", srv.URL+"/plugin-api/v1")
	t.Setenv("TARVEL_PLUGIN_TOKEN", "tvxt_secret")
	t.Setenv("TARVEL_PLUGIN_ID", "demo.plugins.sdk")
	c, err := FromEnv()
	if err != nil {
		t.Fatal(err)
	}
	return h, c
}

func fastRetries(t *testing.T) {
	old := retryStep
	retryStep = time.Millisecond
	t.Cleanup(func() { retryStep = old })
}

func TestFromEnvWithoutTarvel(t *testing.T) {
	for _, env := range [][2]string{{"", ""}, {"http://127.0.0.1:1", ""}, {"", "tvxt_x"}} {
		t.Setenv("TARVEL_PLUGIN_API", env[0])
		t.Setenv("TARVEL_PLUGIN_TOKEN", env[1])
		_, err := FromEnv()
		want := "not started by Tarvel (TARVEL_PLUGIN_API and TARVEL_PLUGIN_TOKEN missing)"
		if err == nil || err.Error() != want {
			t.Errorf("FromEnv with %q = %v, want %q", env, err, want)
		}
	}
}

func TestCallSendsOpArgsAndToken(t *testing.T) {
	h, c := start(t, func(int, string, map[string]any) (int, string) {
		return 200, `{"result":{"rooms":[{"name":"Kitchen"}]}}`
	})
	var out struct {
		Rooms []struct{ Name string } `json:"rooms"`
	}
	if err := c.Call(context.Background(), "rooms.list", map[string]any{"x": 1.0}, &out); err != nil {
		t.Fatal(err)
	}
	if len(out.Rooms) != 1 || out.Rooms[0].Name != "Kitchen" {
		t.Fatalf("result = %+v", out)
	}
	got := h.calls[0]
	if got["path"] != "/plugin-api/v1/call" || got["op"] != "rooms.list" || got["args"].(map[string]any)["x"] != 1.0 {
		t.Fatalf("request = %v", got)
	}
	if h.auth[0] != "Bearer tvxt_secret" {
		t.Fatalf("Authorization = %q", h.auth[0])
	}
}

func TestCallRetries(t *testing.T) {
	cases := []struct {
		name     string
		statuses []int // one per attempt; 200 ends the call
		attempts int
		err      string
		code     string
		status   int
	}{
		{"502 then success", []int{502, 200}, 2, "", "", 0},
		{"503 three times then success", []int{503, 503, 503, 200}, 4, "", "", 0},
		{"503 on every attempt", []int{503, 503, 503, 503, 503}, 4, "plugin API unreachable: unavailable: hub busy", "unavailable", 503},
		{"403 at once", []int{403, 200}, 1, "not_permitted: no", "not_permitted", 403},
		{"500 at once", []int{500, 200}, 1, "internal: boom", "internal", 500},
		{"404 at once", []int{404, 200}, 1, "not_found: operation \"x\" does not exist in Plugin API 0.1", "not_found", 404},
	}
	bodies := map[int]string{
		502: `{"error":{"code":"backend_error","message":"down"}}`,
		503: `{"error":{"code":"unavailable","message":"hub busy"}}`,
		403: `{"error":{"code":"not_permitted","message":"no"}}`,
		500: `{"error":{"code":"internal","message":"boom"}}`,
		404: `{"error":{"code":"not_found","message":"operation \"x\" does not exist in Plugin API 0.1"}}`,
		200: `{"result":{}}`,
	}
	fastRetries(t)
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			h, c := start(t, func(n int, _ string, _ map[string]any) (int, string) {
				return tc.statuses[n], bodies[tc.statuses[n]]
			})
			err := c.Call(context.Background(), "x", nil, nil)
			if len(h.calls) != tc.attempts {
				t.Errorf("%d attempts, want %d", len(h.calls), tc.attempts)
			}
			if tc.err == "" {
				if err != nil {
					t.Fatalf("err = %v", err)
				}
				return
			}
			if err == nil || err.Error() != tc.err {
				t.Fatalf("err = %v, want %q", err, tc.err)
			}
			var e *Error
			if !errors.As(err, &e) || e.Status != tc.status || !IsCode(err, tc.code) {
				t.Fatalf("err = %#v, want an Error with status %d and code %s", err, tc.status, tc.code)
			}
		})
	}
}

func TestRetryWaitsGrow(t *testing.T) {
	h, c := start(t, func(int, string, map[string]any) (int, string) {
		return 503, `{"error":{"code":"unavailable","message":"later"}}`
	})
	_ = c.Call(context.Background(), "x", nil, nil)
	if len(h.times) != 4 {
		t.Fatalf("%d attempts, want 4", len(h.times))
	}
	for i := 1; i < 4; i++ {
		gap := h.times[i].Sub(h.times[i-1])
		want := time.Duration(i) * 500 * time.Millisecond
		if gap < want || gap > want+2*time.Second {
			t.Errorf("wait before attempt %d = %v, want about %v", i+1, gap, want)
		}
	}
}

func TestTransportFailures(t *testing.T) {
	fastRetries(t)
	t.Setenv("TARVEL_PLUGIN_API", "http://127.0.0.1:1")
	t.Setenv("TARVEL_PLUGIN_TOKEN", "tvxt_x")
	c, err := FromEnv()
	if err != nil {
		t.Fatal(err)
	}
	err = c.Call(context.Background(), "x", nil, nil)
	if err == nil || !strings.HasPrefix(err.Error(), "plugin API unreachable: ") {
		t.Fatalf("err = %v", err)
	}

	// An ended context stops the waiting with the context's error.
	old := retryStep
	retryStep = time.Hour
	defer func() { retryStep = old }()
	ctx, cancel := context.WithTimeout(context.Background(), 50*time.Millisecond)
	defer cancel()
	if err := c.Call(ctx, "x", nil, nil); !errors.Is(err, context.DeadlineExceeded) {
		t.Fatalf("err = %v, want the context's error", err)
	}
}

func TestRunHandlesEachMessageKind(t *testing.T) {
	inbox := `{"result":{"messages":[
		{"id":"m1","kind":"event","at":"2026-01-01T08:00:00Z","payload":{"type":"ROOM_BECAME_OCCUPIED"}},
		{"id":"m2","kind":"simulated_event","at":"2026-01-01T08:00:00Z","payload":{}},
		{"id":"m3","kind":"command","payload":{"command":"refresh","args":{"n":2}}},
		{"id":"m4","kind":"skill","payload":{"skill":"count","args":{"room":"kitchen"}}},
		{"id":"m5","kind":"settings","payload":{"city":"  Oslo "}},
		{"id":"m6","kind":"mystery","payload":{}},
		{"id":"m7","kind":"command","payload":{"command":"boom"}},
		{"id":"m8","kind":"command","payload":{"command":"fail"}}
	]}}`
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	var mu sync.Mutex
	replies := map[string]map[string]any{}
	var logs []string
	h, c := start(t, func(_ int, op string, args map[string]any) (int, string) {
		mu.Lock()
		defer mu.Unlock()
		switch op {
		case "inbox.poll":
			if args["max"] != 50.0 {
				t.Errorf("poll args = %v", args)
			}
			if len(replies) == 0 {
				return 200, inbox
			}
			cancel()
			return 200, `{"result":{"messages":[]}}`
		case "inbox.reply":
			replies[args["id"].(string)] = args
		case "log.write":
			logs = append(logs, args["level"].(string)+" "+args["message"].(string))
		}
		return 200, `{"result":{}}`
	})
	var events []string
	var city string
	var ticks int
	p := Plugin{
		Event: func(_ context.Context, _ *Client, m Message) error {
			events = append(events, m.Kind)
			return nil
		},
		Command: func(_ context.Context, _ *Client, name string, payload json.RawMessage) (any, error) {
			switch name {
			case "boom":
				panic("kaboom")
			case "fail":
				return map[string]any{"ok": true}, errors.New("publish failed")
			}
			var a struct{ N int }
			if err := CommandArgs(payload, &a); err != nil {
				return nil, err
			}
			return map[string]any{"n": a.N}, nil
		},
		SettingsChanged: func(_ context.Context, _ *Client, s map[string]any) error {
			city = Str(s, "city")
			return nil
		},
		Every: time.Hour,
		Tick: func(context.Context, *Client) error {
			ticks++
			return nil
		},
	}
	if err := c.serve(ctx, p); err != nil {
		t.Fatal(err)
	}
	if ops := h.ops(); ops[0] != "health.report" {
		t.Fatalf("first op = %v", ops)
	}
	if strings.Join(events, ",") != "event,simulated_event" || city != "Oslo" || ticks != 1 {
		t.Fatalf("events %v, city %q, ticks %d", events, city, ticks)
	}
	want := map[string]string{
		"m3": `{"id":"m3","result":{"n":2}}`,
		"m4": `{"error":"this plugin has no skills","id":"m4","result":null}`,
		"m7": `{"error":"handler panicked on command: kaboom","id":"m7","result":null}`,
		"m8": `{"error":"publish failed","id":"m8","result":{"ok":true}}`,
	}
	if len(replies) != len(want) {
		t.Fatalf("replies = %v", replies)
	}
	for id, text := range want {
		got, _ := json.Marshal(replies[id])
		if string(got) != text {
			t.Errorf("reply %s = %s, want %s", id, got, text)
		}
	}
	if len(logs) != 1 || logs[0] != "error handler panicked on command: kaboom" {
		t.Errorf("logs = %q", logs)
	}
}

func TestStartFailureReportsHealth(t *testing.T) {
	var health map[string]any
	_, c := start(t, func(_ int, op string, args map[string]any) (int, string) {
		if op == "health.report" {
			health = args
		}
		return 200, `{"result":{}}`
	})
	err := c.serve(context.Background(), Plugin{Start: func(context.Context, *Client) error {
		return errors.New("no rooms")
	}})
	if err == nil || err.Error() != "no rooms" || health["status"] != "failed" || health["message"] != "no rooms" {
		t.Fatalf("err %v, health %v", err, health)
	}
}

func TestNoCommandHandler(t *testing.T) {
	var reply map[string]any
	_, c := start(t, func(_ int, op string, args map[string]any) (int, string) {
		if op == "inbox.reply" {
			reply = args
		}
		return 200, `{"result":{}}`
	})
	c.handle(context.Background(), Plugin{}, Message{ID: "m1", Kind: "command", Payload: json.RawMessage(`{"command":"x"}`)})
	if reply["error"] != "this plugin has no commands" {
		t.Fatalf("reply = %v", reply)
	}
}

func TestGetAbsentValue(t *testing.T) {
	_, c := start(t, func(n int, _ string, _ map[string]any) (int, string) {
		return 200, []string{`{"result":{"value":null}}`, `{"result":{}}`, `{"result":{"value":{"a":1}}}`}[n]
	})
	for i, want := range []bool{false, false, true} {
		var v map[string]int
		found, err := c.Get(context.Background(), "k", &v)
		if err != nil || found != want || (found && v["a"] != 1) {
			t.Errorf("Get #%d = %v, %v, %v", i, found, v, err)
		}
	}
}
