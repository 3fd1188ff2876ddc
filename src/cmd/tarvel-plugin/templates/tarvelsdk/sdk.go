// Package pluginsdk is the plugin side of the Tarvel Plugin API. A plugin builds a Plugin
// with the handlers it needs and hands it to Run, which connects to the hub, reports
// health, runs the periodic tick and answers the messages of the plugin's inbox.
//
// A process plugin talks to the hub over HTTP on loopback, at the address and with the
// session token the hub puts in its environment. A WebAssembly plugin has no network:
// its requests go through the host functions of sdk_wasip1.go.
package pluginsdk

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"
)

// APIVersion is the Plugin API version this SDK speaks.
const APIVersion = "0.1"

// hostTransport carries one request to the hub and returns its reply; it is set only in
// the WebAssembly build, where the hub is reached through host functions.
var hostTransport func(request []byte) []byte

// retryStep is the unit of the waits between attempts of a call over HTTP.
var retryStep = 500 * time.Millisecond

const (
	maxAttempts   = 4
	maxReplyBytes = 4 << 20
)

// Client calls the Plugin API for one running plugin.
type Client struct {
	Base  string // the Plugin API address
	Token string // the session token; never logged
	ID    string // the plugin id
	http  *http.Client
}

// FromEnv builds the client from the environment the hub starts the plugin with.
func FromEnv() (*Client, error) {
	c := &Client{
		ID:   os.Getenv("TARVEL_PLUGIN_ID"),
		http: &http.Client{Timeout: 40 * time.Second},
	}
	if hostTransport != nil {
		return c, nil
	}
	c.Base = os.Getenv("TARVEL_PLUGIN_API")
	c.Token = os.Getenv("TARVEL_PLUGIN_TOKEN")
	if c.Base == "" || c.Token == "" {
		return nil, errors.New("not started by Tarvel (TARVEL_PLUGIN_API and TARVEL_PLUGIN_TOKEN missing)")
	}
	return c, nil
}

// Error is a refusal of the Plugin API.
type Error struct {
	Status  int    `json:"status"`
	Code    string `json:"code"`
	Message string `json:"message"`
}

func (e *Error) Error() string { return e.Code + ": " + e.Message }

// IsCode reports whether err is a Plugin API refusal with the given code.
func IsCode(err error, code string) bool {
	var e *Error
	return errors.As(err, &e) && e.Code == code
}

type request struct {
	Op   string `json:"op"`
	Args any    `json:"args"`
}

type reply struct {
	Result json.RawMessage `json:"result"`
	Error  *Error          `json:"error"`
}

// Call runs one operation with its arguments and decodes its result into out, when out
// is not nil.
func (c *Client) Call(ctx context.Context, op string, args any, out any) error {
	if args == nil {
		args = map[string]any{}
	}
	body, err := json.Marshal(request{Op: op, Args: args})
	if err != nil {
		return err
	}
	if hostTransport != nil {
		return decodeReply(hostTransport(body), out)
	}
	var last error
	for attempt := 0; attempt < maxAttempts; attempt++ {
		result, retry, err := c.post(ctx, body)
		if err == nil {
			if out != nil && len(result) > 0 {
				return json.Unmarshal(result, out)
			}
			return nil
		}
		if !retry {
			return err
		}
		last = err
		if attempt == maxAttempts-1 {
			break
		}
		select {
		case <-ctx.Done():
			return ctx.Err()
		case <-time.After(time.Duration(attempt+1) * retryStep):
		}
	}
	return fmt.Errorf("plugin API unreachable: %w", last)
}

func decodeReply(data []byte, out any) error {
	var r reply
	if err := json.Unmarshal(data, &r); err != nil {
		return fmt.Errorf("plugin API: %w", err)
	}
	if r.Error != nil {
		return r.Error
	}
	if out != nil && len(r.Result) > 0 {
		return json.Unmarshal(r.Result, out)
	}
	return nil
}

// post makes one attempt. retry says whether a failure may pass with another attempt.
func (c *Client) post(ctx context.Context, body []byte) (json.RawMessage, bool, error) {
	req, err := http.NewRequestWithContext(ctx, http.MethodPost, strings.TrimRight(c.Base, "/")+"/call", bytes.NewReader(body))
	if err != nil {
		return nil, false, err
	}
	req.Header.Set("Authorization", "Bearer "+c.Token)
	req.Header.Set("Content-Type", "application/json")
	resp, err := c.http.Do(req)
	if err != nil {
		return nil, ctx.Err() == nil, err
	}
	defer resp.Body.Close()
	data, err := io.ReadAll(io.LimitReader(resp.Body, maxReplyBytes))
	if err != nil {
		return nil, ctx.Err() == nil, err
	}
	if resp.StatusCode >= 300 {
		var r reply
		_ = json.Unmarshal(data, &r)
		e := &Error{Status: resp.StatusCode}
		if r.Error != nil {
			e.Code, e.Message = r.Error.Code, r.Error.Message
		}
		if e.Code == "" {
			e.Code, e.Message = "http_status", resp.Status
		}
		return nil, resp.StatusCode == http.StatusBadGateway || resp.StatusCode == http.StatusServiceUnavailable, e
	}
	var r reply
	if err := json.Unmarshal(data, &r); err != nil {
		return nil, false, fmt.Errorf("plugin API: %w", err)
	}
	return r.Result, false, nil
}

// Text builds a display text in English and Chinese.
func Text(en, zh string) map[string]string { return map[string]string{"en": en, "zh": zh} }

// Log writes a line to the plugin's log on the hub; failures are ignored.
func (c *Client) Log(ctx context.Context, level, message string) {
	_ = c.Call(ctx, "log.write", map[string]any{"level": level, "message": message}, nil)
}

// Health reports the plugin's own health: healthy, degraded, failed or
// configuration_required.
func (c *Client) Health(ctx context.Context, status, message string) error {
	return c.Call(ctx, "health.report", map[string]any{"status": status, "message": message}, nil)
}

// Settings gives the plugin's current settings. A secret setting appears as
// {"secretRef": key, "set": true}.
func (c *Client) Settings(ctx context.Context) (map[string]any, error) {
	var out struct {
		Settings map[string]any `json:"settings"`
	}
	if err := c.Call(ctx, "settings.get", nil, &out); err != nil {
		return nil, err
	}
	return out.Settings, nil
}

// Get reads a key of the plugin's private storage into out; found is false when the key
// holds nothing.
func (c *Client) Get(ctx context.Context, key string, out any) (bool, error) {
	var r struct {
		Value json.RawMessage `json:"value"`
	}
	if err := c.Call(ctx, "storage.get", map[string]any{"key": key}, &r); err != nil {
		return false, err
	}
	if len(r.Value) == 0 || string(r.Value) == "null" {
		return false, nil
	}
	if out == nil {
		return true, nil
	}
	return true, json.Unmarshal(r.Value, out)
}

// Set stores a JSON value under a key of the plugin's private storage.
func (c *Client) Set(ctx context.Context, key string, value any) error {
	return c.Call(ctx, "storage.set", map[string]any{"key": key, "value": value}, nil)
}

// FetchResult is the answer of Fetch.
type FetchResult struct {
	OK          bool            `json:"ok"`
	Status      int             `json:"status"`
	Error       string          `json:"error"`
	JSON        json.RawMessage `json:"json"`
	Text        string          `json:"text"`
	ContentType string          `json:"contentType"`
}

// Fetch asks the hub to make an HTTP request to one of the plugin's declared hosts.
// secretHeader names a secret setting whose value the hub puts in the request.
func (c *Client) Fetch(ctx context.Context, method, url string, body any, secretHeader string) (FetchResult, error) {
	args := map[string]any{"url": url}
	if method != "" {
		args["method"] = method
	}
	if body != nil {
		args["body"] = body
	}
	if secretHeader != "" {
		args["secretHeader"] = secretHeader
	}
	var r FetchResult
	err := c.Call(ctx, "net.fetch", args, &r)
	return r, err
}

// Attention raises or updates an attention item under a key of the plugin.
func (c *Client) Attention(ctx context.Context, key, severity string, title, detail map[string]string) error {
	return c.Call(ctx, "notify.attention", map[string]any{"key": key, "severity": severity, "title": title, "detail": detail}, nil)
}

// ClearAttention removes the attention item under key.
func (c *Client) ClearAttention(ctx context.Context, key string) error {
	return c.Call(ctx, "notify.clear", map[string]any{"key": key}, nil)
}

// HomeContext gives the context of a room, or of the whole home when room is empty.
func (c *Client) HomeContext(ctx context.Context, room string) (map[string]any, error) {
	var out map[string]any
	err := c.Call(ctx, "context.get", map[string]any{"room": room}, &out)
	return out, err
}

// Push sends a push message to the home's people.
func (c *Client) Push(ctx context.Context, text string, important bool, home string) error {
	return c.Call(ctx, "notify.push", map[string]any{"text": text, "important": important, "home": home}, nil)
}

// Record writes an entry to the smart center; with a device, the entry offers undo by
// running undoAction on it.
func (c *Client) Record(ctx context.Context, text, why, undoDevice, undoAction string) error {
	args := map[string]any{"text": text, "why": why}
	if undoDevice != "" {
		args["undo"] = map[string]any{"device": undoDevice, "action": undoAction}
	}
	return c.Call(ctx, "center.record", args, nil)
}

// Explanation is the hub's account of a device action in Chinese and English.
type Explanation struct {
	Zh string `json:"zh"`
	En string `json:"en"`
}

// ActionResult is the hub's answer to a device action request.
type ActionResult struct {
	Permitted   bool            `json:"permitted"`
	Refusal     string          `json:"refusal"`
	Outcome     string          `json:"outcome"`
	Verified    bool            `json:"verified"`
	LatencyMs   int64           `json:"latencyMs"`
	Explanation Explanation     `json:"explanation"`
	Trace       json.RawMessage `json:"trace"`
}

// Request asks the hub to run a device action through its safety gate.
func (c *Client) Request(ctx context.Context, device, action string, params map[string]any, reason string) (ActionResult, error) {
	var r ActionResult
	err := c.Call(ctx, "actions.request", map[string]any{"device": device, "action": action, "params": params, "reason": reason}, &r)
	return r, err
}

// PublishView publishes the data a view of the plugin shows.
func (c *Client) PublishView(ctx context.Context, view string, data any) error {
	return c.Call(ctx, "ui.publish", map[string]any{"view": view, "data": data}, nil)
}

// Message is one entry of the plugin's inbox. Kind is event, command, skill, settings
// or simulated_event.
type Message struct {
	ID      string          `json:"id"`
	Kind    string          `json:"kind"`
	At      time.Time       `json:"at"`
	Payload json.RawMessage `json:"payload"`
}

// Plugin holds the handlers of a plugin; every member may be left out.
type Plugin struct {
	// Start runs once after connecting; its error is reported as failed health and ends
	// the plugin.
	Start func(ctx context.Context, c *Client) error
	// Event receives home events, real and simulated.
	Event func(ctx context.Context, c *Client, m Message) error
	// Command answers a command of one of the plugin's views; the result goes back to
	// the view. payload is the whole message payload.
	Command func(ctx context.Context, c *Client, name string, payload json.RawMessage) (any, error)
	// Skill answers a call of one of the plugin's assistant skills.
	Skill func(ctx context.Context, c *Client, name string, args json.RawMessage) (any, error)
	// SettingsChanged receives the settings after the owner changed them.
	SettingsChanged func(ctx context.Context, c *Client, settings map[string]any) error
	// Tick runs at once and then every Every, when both are set.
	Every time.Duration
	Tick  func(ctx context.Context, c *Client) error
}

// Run connects to the hub and serves p until the plugin is told to stop.
func Run(p Plugin) {
	c, err := FromEnv()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGTERM, os.Interrupt)
	defer stop()
	if err := c.serve(ctx, p); err != nil {
		fmt.Fprintln(os.Stderr, "start:", err)
		os.Exit(1)
	}
}

// serve is Run after the client is built; it returns the error of Start, or nothing once
// ctx has ended.
func (c *Client) serve(ctx context.Context, p Plugin) error {
	if p.Start != nil {
		if err := p.Start(ctx, c); err != nil {
			_ = c.Health(ctx, "failed", err.Error())
			return err
		}
	}
	_ = c.Health(ctx, "healthy", "")

	var ticks sync.WaitGroup
	if p.Every > 0 && p.Tick != nil {
		ticks.Add(1)
		go func() {
			defer ticks.Done()
			c.tickLoop(ctx, p)
		}()
	}
	for ctx.Err() == nil {
		var polled struct {
			Messages []Message `json:"messages"`
		}
		if err := c.Call(ctx, "inbox.poll", map[string]any{"max": 50}, &polled); err != nil {
			if ctx.Err() != nil {
				break
			}
			pause(ctx, time.Second)
			continue
		}
		for _, m := range polled.Messages {
			c.handle(ctx, p, m)
		}
		if hostTransport != nil && len(polled.Messages) == 0 {
			// The WebAssembly host answers a poll at once, so wait a little here.
			pause(ctx, 250*time.Millisecond)
		}
	}
	ticks.Wait()
	return nil
}

func (c *Client) tickLoop(ctx context.Context, p Plugin) {
	t := time.NewTicker(p.Every)
	defer t.Stop()
	for {
		if err := p.Tick(ctx, c); err != nil && ctx.Err() == nil {
			c.Log(ctx, "warn", "tick: "+err.Error())
		}
		select {
		case <-ctx.Done():
			return
		case <-t.C:
		}
	}
}

func pause(ctx context.Context, d time.Duration) {
	t := time.NewTimer(d)
	defer t.Stop()
	select {
	case <-ctx.Done():
	case <-t.C:
	}
}

// handle runs the handler of one message and answers commands and skills.
func (c *Client) handle(ctx context.Context, p Plugin, m Message) {
	var (
		result  any
		err     error
		answers bool
	)
	func() {
		defer func() {
			if v := recover(); v != nil {
				text := fmt.Sprintf("handler panicked on %s: %v", m.Kind, v)
				c.Log(ctx, "error", text)
				err = errors.New(text)
			}
		}()
		switch m.Kind {
		case "event", "simulated_event":
			if p.Event != nil {
				if e := p.Event(ctx, c, m); e != nil {
					c.Log(ctx, "warn", "event: "+e.Error())
				}
			}
		case "command":
			answers = true
			var in struct {
				Command string `json:"command"`
			}
			_ = json.Unmarshal(m.Payload, &in)
			if p.Command == nil {
				err = errors.New("this plugin has no commands")
				return
			}
			result, err = p.Command(ctx, c, in.Command, m.Payload)
		case "skill":
			answers = true
			var in struct {
				Skill string          `json:"skill"`
				Args  json.RawMessage `json:"args"`
			}
			_ = json.Unmarshal(m.Payload, &in)
			if p.Skill == nil {
				err = errors.New("this plugin has no skills")
				return
			}
			result, err = p.Skill(ctx, c, in.Skill, in.Args)
		case "settings":
			if p.SettingsChanged != nil {
				var s map[string]any
				_ = json.Unmarshal(m.Payload, &s)
				if e := p.SettingsChanged(ctx, c, s); e != nil {
					c.Log(ctx, "warn", "settings: "+e.Error())
				}
			}
		}
	}()
	if !answers {
		return
	}
	args := map[string]any{"id": m.ID, "result": result}
	if err != nil {
		args["error"] = err.Error()
	}
	if e := c.Call(ctx, "inbox.reply", args, nil); e != nil {
		fmt.Fprintln(os.Stderr, "tarvel: could not answer", m.Kind, "message:", e)
	}
}

// CommandArgs decodes the args of a command payload into target; it does nothing when
// the payload has none.
func CommandArgs(payload json.RawMessage, target any) error {
	var in struct {
		Args json.RawMessage `json:"args"`
	}
	if err := json.Unmarshal(payload, &in); err != nil {
		return err
	}
	if len(in.Args) == 0 || string(in.Args) == "null" {
		return nil
	}
	return json.Unmarshal(in.Args, target)
}

// Str gives the text setting under key with surrounding blanks removed, or "".
func Str(settings map[string]any, key string) string {
	s, _ := settings[key].(string)
	return strings.TrimSpace(s)
}
