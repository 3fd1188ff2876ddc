package main

import (
	"testing"
	"time"
)

func TestSummary(t *testing.T) {
	got := summary(3, time.Date(2026, 1, 1, 8, 5, 0, 0, time.UTC))
	if got["rooms"] != 3 || got["at"] != "08:05" {
		t.Fatalf("summary(3, 08:05 UTC) = %v, want rooms 3 at 08:05", got)
	}
}
