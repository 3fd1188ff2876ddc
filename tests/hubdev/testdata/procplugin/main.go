// A process plugin for the hub's tests, standard library only. What it does depends on
// the last part of its plugin id:
//
//	main      polls its inbox and prints every message but settings as its kind and
//	          payload; a settings message whose "action" is "report" reports
//	          healthy, "burst" prints 1000 lines, "long" prints a 20000-byte line on
//	          standard error, "storage" stores a value, reads it back and logs it
//	spawner   starts "sleep 600" and exits at once
//	stubborn  ignores TERM, starts "sleep 600", reports healthy and waits for ever
//	keeper    logs "found " and the value stored under "written" when there is one,
//	          stores {"version": its version} there, reports healthy and polls its
//	          inbox
//	silent    the same, but at any version other than 1.0.0 it never reports
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"net/http"
	"os"
	"os/exec"
	"os/signal"
	"strings"
	"syscall"
	"time"
)

var (
	api   = os.Getenv("TARVEL_PLUGIN_API")
	token = os.Getenv("TARVEL_PLUGIN_TOKEN")
)

// call runs one Plugin API operation and returns its result.
func call(op string, args map[string]any) (json.RawMessage, error) {
	body, err := json.Marshal(map[string]any{"op": op, "args": args})
	if err != nil {
		return nil, err
	}
	req, err := http.NewRequest("POST", api+"/call", bytes.NewReader(body))
	if err != nil {
		return nil, err
	}
	req.Header.Set("Authorization", "Bearer "+token)
	req.Header.Set("Content-Type", "application/json")
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	var out struct {
		Result json.RawMessage
		Error  *struct{ Code, Message string }
	}
	if err := json.NewDecoder(resp.Body).Decode(&out); err != nil {
		return nil, err
	}
	if out.Error != nil {
		return nil, fmt.Errorf("%s: %s", out.Error.Code, out.Error.Message)
	}
	return out.Result, nil
}

func act(action string) {
	switch action {
	case "report":
		call("health.report", map[string]any{"status": "healthy", "message": "ready"})
	case "burst":
		for i := 1; i <= 1000; i++ {
			fmt.Printf("line %d\n", i)
		}
	case "long":
		fmt.Fprintln(os.Stderr, strings.Repeat("x", 20000))
	case "storage":
		if _, err := call("storage.set", map[string]any{"key": "k", "value": map[string]any{"n": 1}}); err != nil {
			call("log.write", map[string]any{"level": "error", "message": "set: " + err.Error()})
			return
		}
		got, err := call("storage.get", map[string]any{"key": "k"})
		if err != nil {
			call("log.write", map[string]any{"level": "error", "message": "get: " + err.Error()})
			return
		}
		call("log.write", map[string]any{"level": "info", "message": "stored " + string(got), "op": "fixture"})
	}
}

func poll() {
	for {
		res, err := call("inbox.poll", map[string]any{"max": 10})
		if err != nil {
			time.Sleep(time.Second)
			continue
		}
		var got struct {
			Messages []struct {
				Kind    string
				Payload json.RawMessage
			}
		}
		json.Unmarshal(res, &got)
		for _, m := range got.Messages {
			if m.Kind != "settings" {
				fmt.Println(m.Kind, string(m.Payload))
				continue
			}
			var settings struct{ Action string }
			json.Unmarshal(m.Payload, &settings)
			act(settings.Action)
		}
	}
}

func main() {
	id := os.Getenv("TARVEL_PLUGIN_ID")
	switch id[strings.LastIndex(id, ".")+1:] {
	case "spawner":
		exec.Command("sleep", "600").Start()
		os.Exit(0)
	case "stubborn":
		signal.Ignore(syscall.SIGTERM)
		exec.Command("sleep", "600").Start()
		call("health.report", map[string]any{"status": "healthy"})
		select {}
	case "keeper", "silent":
		version := os.Getenv("TARVEL_PLUGIN_VERSION")
		for {
			got, err := call("storage.get", map[string]any{"key": "written"})
			if err != nil {
				time.Sleep(200 * time.Millisecond)
				continue
			}
			var stored struct{ Value json.RawMessage }
			json.Unmarshal(got, &stored)
			if len(stored.Value) > 0 && string(stored.Value) != "null" {
				call("log.write", map[string]any{"level": "info", "message": "found " + string(stored.Value), "op": "fixture"})
			}
			break
		}
		for {
			_, err := call("storage.set", map[string]any{"key": "written", "value": map[string]any{"version": version}})
			if err == nil {
				break
			}
			time.Sleep(200 * time.Millisecond)
		}
		if strings.HasSuffix(id, "keeper") || version == "1.0.0" {
			call("health.report", map[string]any{"status": "healthy", "message": "ready"})
		}
		poll()
	default:
		poll()
	}
}
