package main

import (
	"testing"
	"time"
)

func TestMockIsDeterministic(t *testing.T) {
	at := time.Date(2026, 1, 1, 6, 0, 0, 0, time.UTC)
	a, b := mock(at), mock(at)
	if a != b {
		t.Fatalf("mock gave %v and then %v for the same time", a, b)
	}
	if a.TempC != 26 {
		t.Fatalf("mock at 06:00 = %v °C, want 26", a.TempC)
	}
}
