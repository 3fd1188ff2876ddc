// A WebAssembly plugin of the hub's tests on the SDK that `tarvel-plugin create --kind
// wasm` scaffolds: it writes one line to its log when it starts and then serves its
// inbox, reporting itself healthy as the SDK does. MODULE is the scaffold's module path.
package main

import (
	"context"

	sdk "MODULE/tarvelsdk"
)

func main() {
	sdk.Run(sdk.Plugin{
		Start: func(ctx context.Context, c *sdk.Client) error {
			c.Log(ctx, "info", "started on wasip1")
			return nil
		},
	})
}
