// The process side of host_call_bench, standard library only: polls its inbox until a
// message's payload gives the number of calls N, makes 100 storage.get calls over the
// loopback Plugin API to warm up, then N more on the same keep-alive connection, timed,
// and prints "calls=N ns=T errors=E". Then it waits.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"time"
)

var (
	api    = os.Getenv("TARVEL_PLUGIN_API")
	token  = os.Getenv("TARVEL_PLUGIN_TOKEN")
	client = &http.Client{Transport: &http.Transport{MaxIdleConnsPerHost: 1}}
)

// call makes one round trip and returns the reply's body when its status is 200.
func call(body []byte) ([]byte, bool) {
	req, err := http.NewRequest("POST", api+"/call", bytes.NewReader(body))
	if err != nil {
		return nil, false
	}
	req.Header.Set("Authorization", "Bearer "+token)
	req.Header.Set("Content-Type", "application/json")
	resp, err := client.Do(req)
	if err != nil {
		return nil, false
	}
	data, err := io.ReadAll(resp.Body)
	resp.Body.Close()
	return data, err == nil && resp.StatusCode == http.StatusOK
}

func main() {
	n := 0
	for n <= 0 {
		data, ok := call([]byte(`{"op":"inbox.poll","args":{"max":1}}`))
		if !ok {
			time.Sleep(100 * time.Millisecond)
			continue
		}
		var polled struct {
			Result struct {
				Messages []struct{ Payload int }
			}
		}
		json.Unmarshal(data, &polled)
		if len(polled.Result.Messages) > 0 {
			n = polled.Result.Messages[0].Payload
		}
	}
	get := []byte(`{"op":"storage.get","args":{"key":"k"}}`)
	for i := 0; i < 100; i++ {
		call(get)
	}
	errors := 0
	start := time.Now()
	for i := 0; i < n; i++ {
		if _, ok := call(get); !ok {
			errors++
		}
	}
	took := time.Since(start)
	fmt.Printf("calls=%d ns=%d errors=%d\n", n, took.Nanoseconds(), errors)
	select {}
}
