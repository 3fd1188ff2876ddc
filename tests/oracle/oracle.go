// Prints, for every case line read from standard input, the text the Go standard
// library produces. The kit's oracle_kit prints the same lines from its own code; the
// test compares the two outputs byte for byte.
//
// A case line is "kind input"; the input uses \xHH for any byte and \\ for a backslash.
// Output lines are "kind input => result" with the result escaped the same way.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

func unescape(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] == '\\' && i+1 < len(s) && s[i+1] == '\\' {
			b.WriteByte('\\')
			i++
		} else if s[i] == '\\' && i+3 < len(s) && s[i+1] == 'x' {
			v, _ := strconv.ParseUint(s[i+2:i+4], 16, 8)
			b.WriteByte(byte(v))
			i += 3
		} else {
			b.WriteByte(s[i])
		}
	}
	return b.String()
}

func escape(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		switch {
		case c == '\\':
			b.WriteString(`\\`)
		case c < 0x20 || c >= 0x7f:
			fmt.Fprintf(&b, `\x%02x`, c)
		default:
			b.WriteByte(c)
		}
	}
	return b.String()
}

type Limits struct {
	MemoryMB   int64 `json:"memoryMB,omitempty"`
	CPUSeconds int32 `json:"cpuSeconds,omitempty"`
}

type Runtime struct {
	Kind      string   `json:"kind"`
	Limits    Limits   `json:"limits"`
	Platforms []string `json:"platforms,omitempty"`
}

type Setting struct {
	Key     string          `json:"key"`
	Min     *float64        `json:"min,omitempty"`
	Default json.RawMessage `json:"default,omitempty"`
}

type Doc struct {
	Version  int64             `json:"version"`
	ID       string            `json:"id"`
	Name     map[string]string `json:"name"`
	Runtime  Runtime           `json:"runtime"`
	Settings []Setting         `json:"settings,omitempty"`
	Extra    *Limits           `json:"extra,omitempty"`
	Flag     bool              `json:"flag,omitempty"`
	Small    uint8             `json:"small,omitempty"`
	Ratio    float64           `json:"ratio,omitempty"`
}

func marshal(v any, html bool, indent string) string {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(html)
	if indent != "" {
		enc.SetIndent("", indent)
	}
	if err := enc.Encode(v); err != nil {
		return "error: " + err.Error()
	}
	return buf.String()
}

func errText(err error) string {
	if err == nil {
		return "ok"
	}
	return "error: " + err.Error()
}

func run(kind, in string) string {
	switch kind {
	case "jsonstr":
		return marshal(in, false, "")
	case "jsonhtml":
		return marshal(in, true, "")
	case "jsonfloat":
		f, _ := strconv.ParseFloat(in, 64)
		return marshal(f, false, "")
	case "jsonfloat32":
		f, _ := strconv.ParseFloat(in, 32)
		return marshal(float32(f), false, "")
	case "gfloat":
		f, _ := strconv.ParseFloat(in, 64)
		return fmt.Sprintf("%v", f)
	case "fmtfloat":
		// "fmt prec bits value"
		p := strings.Fields(in)
		prec, _ := strconv.Atoi(p[1])
		bits, _ := strconv.Atoi(p[2])
		f, _ := strconv.ParseFloat(p[3], 64)
		switch p[3] {
		case "nan":
			f = math.NaN()
		case "-inf":
			f = math.Inf(-1)
		}
		return strconv.FormatFloat(f, p[0][0], prec, bits)
	case "quote":
		return fmt.Sprintf("%q", in)
	case "quoteascii":
		return fmt.Sprintf("%+q", in)
	case "durparse":
		d, err := time.ParseDuration(in)
		if err != nil {
			return errText(err)
		}
		return strconv.FormatInt(int64(d), 10) + " " + d.String()
	case "durfmt":
		n, _ := strconv.ParseInt(in, 10, 64)
		return time.Duration(n).String()
	case "rfc3339":
		t, err := time.Parse(time.RFC3339, in)
		if err != nil {
			return errText(err)
		}
		_, off := t.Zone()
		return fmt.Sprintf("%d %d %d %s %s", t.Unix(), t.Nanosecond(), off, t.Format(time.RFC3339Nano), t.Format(time.RFC3339))
	case "timefmt":
		// "unix nsec offset"
		p := strings.Fields(in)
		sec, _ := strconv.ParseInt(p[0], 10, 64)
		nsec, _ := strconv.ParseInt(p[1], 10, 64)
		off, _ := strconv.Atoi(p[2])
		t := time.Unix(sec, nsec).In(time.FixedZone("", off))
		b, err := json.Marshal(t)
		return t.Format(time.RFC3339Nano) + " " + t.Format(time.RFC3339) + " " + string(b) + " " + errText(err)
	case "timefixed":
		// "unix nsec offset digits"
		p := strings.Fields(in)
		sec, _ := strconv.ParseInt(p[0], 10, 64)
		nsec, _ := strconv.ParseInt(p[1], 10, 64)
		off, _ := strconv.Atoi(p[2])
		n, _ := strconv.Atoi(p[3])
		layout := "2006-01-02T15:04:05Z07:00"
		if n > 0 {
			layout = "2006-01-02T15:04:05." + strings.Repeat("0", n) + "Z07:00"
		}
		return time.Unix(sec, nsec).In(time.FixedZone("", off)).Format(layout)
	case "zerotime":
		return time.Time{}.Format(time.RFC3339Nano)
	case "zone":
		// "name unix"
		p := strings.Fields(in)
		loc, err := time.LoadLocation(p[0])
		if err != nil {
			return errText(err)
		}
		sec, _ := strconv.ParseInt(p[1], 10, 64)
		t := time.Unix(sec, 0).In(loc)
		name, off := t.Zone()
		return fmt.Sprintf("%s %s %d", t.Format(time.RFC3339Nano), name, off)
	case "jsonsyntax":
		var v any
		return errText(json.Unmarshal([]byte(in), &v))
	case "jsonstream":
		var v any
		return errText(json.NewDecoder(strings.NewReader(in)).Decode(&v))
	case "jsonstrict", "jsonlenient":
		var d Doc
		dec := json.NewDecoder(strings.NewReader(in))
		if kind == "jsonstrict" {
			dec.DisallowUnknownFields()
		}
		if err := dec.Decode(&d); err != nil {
			return errText(err)
		}
		return marshal(d, false, "")
	case "jsongeneric":
		var v any
		if err := json.Unmarshal([]byte(in), &v); err != nil {
			return errText(err)
		}
		b, err := json.MarshalIndent(v, "", "  ")
		if err != nil {
			return errText(err)
		}
		return string(b) + " | " + marshal(v, true, "")
	case "jsondeep":
		// "count open": count nested openings of '[' or '{"a":' with their closings
		var v any
		return errText(json.Unmarshal([]byte(deep(in)), &v))
	case "lower":
		return strings.ToLower(in)
	case "upper":
		return strings.ToUpper(in)
	case "trim":
		return "[" + strings.TrimSpace(in) + "]"
	case "runes":
		return strconv.Itoa(utf8.RuneCountInString(in)) + " " + strconv.FormatBool(utf8.ValidString(in))
	case "fold":
		p := strings.SplitN(in, " ", 2)
		return strconv.FormatBool(strings.EqualFold(p[0], p[1]))
	case "pad":
		return fmt.Sprintf("[%-8s|%8s]", in, in)
	}
	return "unknown kind"
}

func deep(in string) string {
	p := strings.Fields(in)
	n, _ := strconv.Atoi(p[0])
	if p[1] == "[" {
		return strings.Repeat("[", n) + strings.Repeat("]", n)
	}
	return strings.Repeat(`{"a":`, n) + "1" + strings.Repeat("}", n)
}

func main() {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for sc.Scan() {
		line := sc.Text()
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		kind, in, _ := strings.Cut(line, " ")
		fmt.Fprintf(out, "%s %s => %s\n", kind, in, escape(run(kind, unescape(in))))
	}
}
