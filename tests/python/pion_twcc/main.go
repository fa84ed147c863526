// Drives pion's transport-wide feedback for tests/python/test_quillon_twcc.py:
// one JSON request per line on stdin, one JSON answer per line on stdout.
//
//	{"op": "parse", "packet": "<hex>"}
//	    rtcp.TransportLayerCC.Unmarshal: fields, one status per packet, deltas in us.
//	{"op": "record", "sender_ssrc": 1, "media_ssrc": 2, "batches": [[[seq, arrival_us], ...], ...]}
//	    twcc.Recorder: records each batch, then BuildFeedbackPacket; the packets as hex, per batch.
//
// Builds offline with Debian's packages: GOPATH=/usr/share/gocode GO111MODULE=off go build
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"os"

	"github.com/pion/interceptor/pkg/twcc"
	"github.com/pion/rtcp"
)

type request struct {
	Op         string       `json:"op"`
	Packet     string       `json:"packet"`
	SenderSSRC uint32       `json:"sender_ssrc"`
	MediaSSRC  uint32       `json:"media_ssrc"`
	Batches    [][][2]int64 `json:"batches"`
}

type parsed struct {
	Error      string   `json:"error,omitempty"`
	SenderSSRC uint32   `json:"sender_ssrc"`
	MediaSSRC  uint32   `json:"media_ssrc"`
	Base       uint16   `json:"base"`
	Count      uint16   `json:"count"`
	Reference  int32    `json:"reference"`
	FbCount    uint8    `json:"feedback_count"`
	Statuses   []uint16 `json:"statuses"`
	DeltasUs   []int64  `json:"deltas_us"`
}

func parse(packet string) parsed {
	raw, err := hex.DecodeString(packet)
	if err != nil {
		return parsed{Error: err.Error()}
	}
	var fb rtcp.TransportLayerCC
	if err := fb.Unmarshal(raw); err != nil {
		return parsed{Error: err.Error()}
	}
	reference := int32(fb.ReferenceTime<<8) >> 8 // 24 bits, signed
	out := parsed{
		SenderSSRC: fb.SenderSSRC, MediaSSRC: fb.MediaSSRC, Base: fb.BaseSequenceNumber,
		Count: fb.PacketStatusCount, Reference: reference, FbCount: fb.FbPktCount,
		Statuses: []uint16{}, DeltasUs: []int64{},
	}
	for _, chunk := range fb.PacketChunks {
		switch c := chunk.(type) {
		case *rtcp.RunLengthChunk:
			for i := uint16(0); i < c.RunLength; i++ {
				out.Statuses = append(out.Statuses, c.PacketStatusSymbol)
			}
		case *rtcp.StatusVectorChunk:
			out.Statuses = append(out.Statuses, c.SymbolList...)
		}
	}
	if len(out.Statuses) > int(fb.PacketStatusCount) {
		out.Statuses = out.Statuses[:fb.PacketStatusCount]
	}
	for _, d := range fb.RecvDeltas {
		out.DeltasUs = append(out.DeltasUs, d.Delta)
	}
	return out
}

type recorded struct {
	Error   string     `json:"error,omitempty"`
	Packets [][]string `json:"packets"`
}

func record(req request) recorded {
	recorder := twcc.NewRecorder(req.SenderSSRC)
	out := recorded{Packets: [][]string{}}
	for _, batch := range req.Batches {
		for _, arrival := range batch {
			recorder.Record(req.MediaSSRC, uint16(arrival[0]), arrival[1])
		}
		packets := []string{}
		for _, p := range recorder.BuildFeedbackPacket() {
			raw, err := p.Marshal()
			if err != nil {
				return recorded{Error: err.Error()}
			}
			packets = append(packets, hex.EncodeToString(raw))
		}
		out.Packets = append(out.Packets, packets)
	}
	return out
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := json.NewEncoder(os.Stdout)
	for in.Scan() {
		var req request
		if err := json.Unmarshal(in.Bytes(), &req); err != nil {
			_ = out.Encode(map[string]string{"error": err.Error()})
			continue
		}
		switch req.Op {
		case "parse":
			_ = out.Encode(parse(req.Packet))
		case "record":
			_ = out.Encode(record(req))
		default:
			_ = out.Encode(map[string]string{"error": "unknown op " + req.Op})
		}
	}
}
