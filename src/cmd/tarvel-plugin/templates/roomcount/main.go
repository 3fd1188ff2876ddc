// Room Count: counts the home's rooms, publishes the count on the plugin's page and
// counts again when the page's button is pressed.
package main

import (
	"context"
	"encoding/json"
	"time"

	sdk "MODULE/tarvelsdk"
)

// summary is what the page shows: the number of rooms and the time of the count as
// hours and minutes in the time's own zone.
func summary(rooms int, at time.Time) map[string]any {
	return map[string]any{"rooms": rooms, "at": at.Format("15:04")}
}

func publish(ctx context.Context, c *sdk.Client) error {
	var out struct {
		Rooms []json.RawMessage `json:"rooms"`
	}
	if err := c.Call(ctx, "rooms.list", nil, &out); err != nil {
		return err
	}
	return c.PublishView(ctx, "main", summary(len(out.Rooms), time.Now()))
}

func main() {
	sdk.Run(sdk.Plugin{
		Start: publish,
		Every: 5 * time.Minute,
		Tick:  publish,
		Command: func(ctx context.Context, c *sdk.Client, name string, _ json.RawMessage) (any, error) {
			if name != "refresh" {
				return nil, nil
			}
			return map[string]any{"ok": true}, publish(ctx, c)
		},
	})
}
