// An outside check of the gossip digest, written from the record formats alone with
// encoding/json and hash/fnv: reads a node's cluster_state.json and prints the root and
// the non-empty buckets as "root R" and "bucket N SUM" lines.
//
//	go run gossip_digest.go STATE_FILE
package main

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"hash/fnv"
	"os"
	"time"
)

type Version struct {
	C  int64  `json:"c"`
	By string `json:"by,omitempty"`
}

type Policy struct {
	Prefer         bool `json:"prefer,omitempty"`
	Avoid          bool `json:"avoid,omitempty"`
	Never          bool `json:"never,omitempty"`
	NoAI           bool `json:"noAI,omitempty"`
	NoStorage      bool `json:"noStorage,omitempty"`
	NoPlugins      bool `json:"noPlugins,omitempty"`
	NoDevices      bool `json:"noDevices,omitempty"`
	AvoidOnBattery bool `json:"avoidOnBattery,omitempty"`
}

type Node struct {
	ID        string    `json:"id"`
	Name      string    `json:"name"`
	URL       string    `json:"url,omitempty"`
	OSVersion string    `json:"osVersion,omitempty"`
	Protocol  int64     `json:"protocol"`
	Features  []string  `json:"features,omitempty"`
	JoinedAt  time.Time `json:"joinedAt"`
	Removed   bool      `json:"removed,omitempty"`
	Policy    Policy    `json:"policy"`
	V         Version   `json:"v"`
	KX        string    `json:"kx,omitempty"`
}

type Placement struct {
	Node     string    `json:"node"`
	Pinned   bool      `json:"pinned,omitempty"`
	Reason   string    `json:"reason,omitempty"`
	Since    time.Time `json:"since"`
	LastMove time.Time `json:"lastMove"`
	Removed  bool      `json:"removed,omitempty"`
	V        Version   `json:"v"`
}

type Accounts struct {
	AdminHash string          `json:"adminHash,omitempty"`
	Members   json.RawMessage `json:"members,omitempty"`
	V         Version         `json:"v"`
}

type DataNode struct {
	Node string  `json:"node"`
	V    Version `json:"v"`
}

type Client struct {
	Data    json.RawMessage `json:"data,omitempty"`
	Removed bool            `json:"removed,omitempty"`
	V       Version         `json:"v"`
}

type Rekey struct {
	Epoch int64             `json:"epoch"`
	By    string            `json:"by"`
	Boxes map[string]string `json:"boxes"`
	V     Version           `json:"v"`
}

type State struct {
	Nodes      []Node               `json:"nodes"`
	Placements map[string]Placement `json:"placements"`
	Accounts   *Accounts            `json:"accounts"`
	DataNode   *DataNode            `json:"dataNode"`
	Clients    map[string]Client    `json:"clients"`
	Rekey      *Rekey               `json:"rekey"`
}

func main() {
	text, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	var st State
	if err := json.Unmarshal(text, &st); err != nil {
		panic(err)
	}
	var buckets [64]uint64
	add := func(key string, record any) {
		js, err := json.Marshal(record)
		if err != nil {
			panic(err)
		}
		b := fnv.New32a()
		b.Write([]byte(key))
		h := fnv.New64a()
		h.Write([]byte(key))
		h.Write([]byte{0})
		h.Write(js)
		buckets[b.Sum32()&63] += h.Sum64()
	}
	for _, n := range st.Nodes {
		add("n:"+n.ID, n)
	}
	for id, p := range st.Placements {
		add("p:"+id, p)
	}
	if st.Accounts != nil {
		add("a", st.Accounts)
	}
	if st.DataNode != nil {
		add("d", st.DataNode)
	}
	for id, c := range st.Clients {
		add("c:"+id, c)
	}
	if st.Rekey != nil {
		add("k", st.Rekey)
	}
	root := fnv.New64a()
	for _, b := range buckets {
		var le [8]byte
		binary.LittleEndian.PutUint64(le[:], b)
		root.Write(le[:])
	}
	fmt.Printf("root %d\n", root.Sum64())
	for i, b := range buckets {
		if b != 0 {
			fmt.Printf("bucket %d %d\n", i, b)
		}
	}
}
