// Mock Weather: publishes a made-up temperature that follows the hour of the day, so
// the data source works without any outside service.
package main

import (
	"context"
	"math"
	"time"

	sdk "MODULE/tarvelsdk"
)

type forecast struct {
	TempC      float64   `json:"tempC"`
	ObservedAt time.Time `json:"observedAt"`
}

// mock gives the temperature of a day curve between 14 and 26 °C for the hour of t.
func mock(t time.Time) forecast {
	hour := t.Truncate(time.Hour)
	v := 20 + 6*math.Sin(float64(hour.Hour())/24*2*math.Pi)
	return forecast{TempC: math.Round(v*10) / 10, ObservedAt: hour}
}

func tick(ctx context.Context, c *sdk.Client) error {
	f := mock(time.Now().UTC())
	if err := c.Set(ctx, "last", f); err != nil {
		return err
	}
	err := c.Call(ctx, "datasource.publish", map[string]any{
		"kind":       "weather",
		"value":      f,
		"observedAt": f.ObservedAt.Format(time.RFC3339),
		"source":     "mock",
		"quality":    "estimate",
		"ttlSec":     1800,
	}, nil)
	if err != nil {
		return err
	}
	return c.PublishView(ctx, "main", map[string]any{"tempC": f.TempC, "freshness": "live"})
}

func main() {
	sdk.Run(sdk.Plugin{Every: 10 * time.Minute, Tick: tick})
}
