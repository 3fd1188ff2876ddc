//go:build wasip1

// The WebAssembly transport: a module has no network and no token, so each request goes
// to the hub through the host functions of the "tarvel" module. call hands over the
// request and returns the length of the reply the host now holds; take copies that
// reply into the module's memory.

package pluginsdk

import (
	"runtime"
	"unsafe"
)

//go:wasmimport tarvel call
func hostCall(ptr unsafe.Pointer, size uint32) uint32

//go:wasmimport tarvel take
func hostTake(ptr unsafe.Pointer)

func init() { hostTransport = wasmRoundTrip }

func wasmRoundTrip(req []byte) []byte {
	if len(req) == 0 {
		return nil
	}
	n := hostCall(unsafe.Pointer(&req[0]), uint32(len(req)))
	runtime.KeepAlive(req)
	if n == 0 {
		return nil
	}
	buf := make([]byte, n)
	hostTake(unsafe.Pointer(&buf[0]))
	return buf
}
