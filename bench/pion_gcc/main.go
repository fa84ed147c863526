// Command pion_gcc is the anchor of the congestion benchmark: pion's Google
// Congestion Control (interceptor pkg/gcc, feedback from pkg/twcc's Recorder)
// driving a synthetic media sender over plain UDP (no encryption).
//
//	pion_gcc send -local IP:PORT -remote IP:PORT [-min BPS -start BPS -max BPS] -duration S
//	pion_gcc recv -local IP:PORT [-interval MS] -duration S
//
// The sender makes 30 frames a second of target/30 bytes, split into RTP
// packets of at most 1200 bytes, and hands them to pion's leaky-bucket pacer;
// the transport-wide sequence number is pion's header extension. The receiver
// records every packet's kernel arrival time in a twcc.Recorder and sends its
// feedback every -interval ms to where the media came from.
//
// Both print a JSON line every 200 ms on stdout (wall-clock "t" in seconds):
// the sender {"role":"send","sent":bytes,"target":bps}, the receiver
// {"role":"recv","recv":bytes,"packets":n,"lost":n,"owd":[ms,...]}, the
// one-way delays taken from the send time each packet carries in its first
// 8 payload bytes (wall clock, nanoseconds; sender and receiver share a host).
package main

import (
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"math/rand"
	"net"
	"os"
	"sync"
	"syscall"
	"time"

	"github.com/pion/interceptor"
	"github.com/pion/interceptor/pkg/gcc"
	"github.com/pion/interceptor/pkg/twcc"
	"github.com/pion/rtcp"
	"github.com/pion/rtp"
)

const (
	transportCCURI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
	extensionID    = 5
	maxPayload     = 1200
	fps            = 30
	logInterval    = 200 * time.Millisecond
)

func wallSeconds(t time.Time) float64 { return float64(t.UnixNano()) / 1e9 }

type logger struct {
	mu  sync.Mutex
	enc *json.Encoder
}

func (l *logger) write(v map[string]interface{}) {
	l.mu.Lock()
	defer l.mu.Unlock()
	_ = l.enc.Encode(v)
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "pion_gcc: "+format+"\n", args...)
	os.Exit(1)
}

func send(args []string) {
	fs := flag.NewFlagSet("send", flag.ExitOnError)
	local := fs.String("local", "", "local IP:PORT")
	remote := fs.String("remote", "", "remote IP:PORT")
	minBps := fs.Int("min", 50_000, "minimum bitrate, bit/s")
	startBps := fs.Int("start", 300_000, "start bitrate, bit/s")
	maxBps := fs.Int("max", 10_000_000, "maximum bitrate, bit/s")
	duration := fs.Float64("duration", 10, "seconds")
	_ = fs.Parse(args)

	laddr, err := net.ResolveUDPAddr("udp4", *local)
	if err != nil {
		fail("local: %v", err)
	}
	raddr, err := net.ResolveUDPAddr("udp4", *remote)
	if err != nil {
		fail("remote: %v", err)
	}
	conn, err := net.DialUDP("udp4", laddr, raddr)
	if err != nil {
		fail("dial: %v", err)
	}
	defer conn.Close()

	bwe, err := gcc.NewSendSideBWE(
		gcc.SendSideBWEInitialBitrate(*startBps),
		gcc.SendSideBWEMinBitrate(*minBps),
		gcc.SendSideBWEMaxBitrate(*maxBps),
		gcc.SendSideBWEPacer(gcc.NewLeakyBucketPacer(*startBps)),
	)
	if err != nil {
		fail("gcc: %v", err)
	}
	defer bwe.Close()

	var mu sync.Mutex
	sentBytes := 0
	buf := make([]byte, 1500)
	toNetwork := interceptor.RTPWriterFunc(func(header *rtp.Header, payload []byte, _ interceptor.Attributes) (int, error) {
		n, err := header.MarshalTo(buf)
		if err != nil {
			return 0, err
		}
		n += copy(buf[n:], payload)
		// The send time, for the receiver's one-way delay.
		binary.BigEndian.PutUint64(buf[header.MarshalSize():], uint64(time.Now().UnixNano()))
		if _, err := conn.Write(buf[:n]); err != nil {
			return 0, err
		}
		mu.Lock()
		sentBytes += n
		mu.Unlock()
		return n, nil
	})
	ssrc := rand.Uint32()
	info := &interceptor.StreamInfo{
		SSRC:                ssrc,
		RTPHeaderExtensions: []interceptor.RTPHeaderExtension{{URI: transportCCURI, ID: extensionID}},
	}
	paced := bwe.AddStream(info, toNetwork)
	extensions, _ := twcc.NewHeaderExtensionInterceptor()
	numbering, _ := extensions.NewInterceptor("")
	writer := numbering.BindLocalStream(info, paced)

	// Feedback comes back on the same socket.
	go func() {
		in := make([]byte, 1500)
		for {
			n, err := conn.Read(in)
			if err != nil {
				return
			}
			pkts, err := rtcp.Unmarshal(in[:n])
			if err != nil {
				continue
			}
			_ = bwe.WriteRTCP(pkts, nil)
		}
	}()

	log := &logger{enc: json.NewEncoder(os.Stdout)}
	end := time.Now().Add(time.Duration(*duration * float64(time.Second)))
	frames := time.NewTicker(time.Second / fps)
	defer frames.Stop()
	logs := time.NewTicker(logInterval)
	defer logs.Stop()
	var seq uint16
	var timestamp uint32
	payload := make([]byte, maxPayload)
	for now := time.Now(); now.Before(end); now = time.Now() {
		select {
		case <-frames.C:
			frame := bwe.GetTargetBitrate() / 8 / fps
			packets := (frame + maxPayload - 1) / maxPayload
			if packets < 1 {
				packets = 1
			}
			for i := 0; i < packets; i++ {
				size := frame / packets
				if size < 16 {
					size = 16
				}
				header := &rtp.Header{Version: 2, PayloadType: 96, SequenceNumber: seq, Timestamp: timestamp,
					SSRC: ssrc, Marker: i == packets-1}
				seq++
				if _, err := writer.Write(header, payload[:size], nil); err != nil {
					fail("write: %v", err)
				}
			}
			timestamp += 90000 / fps
		case t := <-logs.C:
			mu.Lock()
			sent := sentBytes
			sentBytes = 0
			mu.Unlock()
			log.write(map[string]interface{}{"t": wallSeconds(t), "role": "send", "sent": sent,
				"target": bwe.GetTargetBitrate()})
		}
	}
}

func kernelArrival(oob []byte) (time.Time, bool) {
	msgs, err := syscall.ParseSocketControlMessage(oob)
	if err != nil {
		return time.Time{}, false
	}
	for _, m := range msgs {
		if m.Header.Level == syscall.SOL_SOCKET && m.Header.Type == syscall.SO_TIMESTAMPNS && len(m.Data) >= 16 {
			sec := int64(binary.LittleEndian.Uint64(m.Data[0:8]))
			nsec := int64(binary.LittleEndian.Uint64(m.Data[8:16]))
			return time.Unix(sec, nsec), true
		}
	}
	return time.Time{}, false
}

func recv(args []string) {
	fs := flag.NewFlagSet("recv", flag.ExitOnError)
	local := fs.String("local", "", "local IP:PORT")
	interval := fs.Int("interval", 100, "feedback interval, ms")
	duration := fs.Float64("duration", 10, "seconds")
	_ = fs.Parse(args)

	laddr, err := net.ResolveUDPAddr("udp4", *local)
	if err != nil {
		fail("local: %v", err)
	}
	conn, err := net.ListenUDP("udp4", laddr)
	if err != nil {
		fail("listen: %v", err)
	}
	defer conn.Close()
	_ = conn.SetReadBuffer(4 << 20)
	raw, err := conn.SyscallConn()
	if err != nil {
		fail("socket: %v", err)
	}
	// Kernel arrival times, as the sender's clock reading is kernel-stamped too: a busy
	// receiver does not add its own scheduling delay to the delay gradient.
	_ = raw.Control(func(fd uintptr) {
		_ = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_TIMESTAMPNS, 1)
	})

	start := time.Now()
	var mu sync.Mutex
	recorder := twcc.NewRecorder(rand.Uint32())
	var peer *net.UDPAddr
	var bytes, packets int
	var first, highest int64 = -1, -1
	var received, lostBefore int64
	var lastSeq uint16
	var owd []float64

	go func() {
		buf := make([]byte, 1500)
		oob := make([]byte, 128)
		for {
			n, oobn, _, from, err := conn.ReadMsgUDP(buf, oob)
			if err != nil {
				return
			}
			arrival, ok := kernelArrival(oob[:oobn])
			if !ok {
				arrival = time.Now()
			}
			var header rtp.Header
			hl, err := header.Unmarshal(buf[:n])
			if err != nil || n < hl+8 {
				continue
			}
			var ext rtp.TransportCCExtension
			if ext.Unmarshal(header.GetExtension(extensionID)) != nil {
				continue
			}
			sentAt := int64(binary.BigEndian.Uint64(buf[hl : hl+8]))
			mu.Lock()
			peer = from
			recorder.Record(header.SSRC, ext.TransportSequence, arrival.Sub(start).Microseconds())
			// Unwrap the transport-wide sequence number for the loss count.
			var unwrapped int64
			if first < 0 {
				unwrapped = int64(ext.TransportSequence)
				first = unwrapped
			} else {
				unwrapped = highest + int64(int16(ext.TransportSequence-lastSeq))
			}
			if unwrapped > highest {
				highest, lastSeq = unwrapped, ext.TransportSequence
			}
			received++
			bytes += n
			packets++
			owd = append(owd, float64(arrival.UnixNano()-sentAt)/1e6)
			mu.Unlock()
		}
	}()

	log := &logger{enc: json.NewEncoder(os.Stdout)}
	end := start.Add(time.Duration(*duration * float64(time.Second)))
	feedback := time.NewTicker(time.Duration(*interval) * time.Millisecond)
	defer feedback.Stop()
	logs := time.NewTicker(logInterval)
	defer logs.Stop()
	for now := time.Now(); now.Before(end); now = time.Now() {
		select {
		case <-feedback.C:
			mu.Lock()
			to := peer
			var pkts []rtcp.Packet
			if to != nil {
				pkts = recorder.BuildFeedbackPacket()
			}
			mu.Unlock()
			if len(pkts) > 0 {
				if out, err := rtcp.Marshal(pkts); err == nil {
					_, _ = conn.WriteToUDP(out, to)
				}
			}
		case t := <-logs.C:
			mu.Lock()
			lost := int64(0)
			if first >= 0 {
				lost = (highest - first + 1) - received
			}
			entry := map[string]interface{}{"t": wallSeconds(t), "role": "recv", "recv": bytes, "packets": packets,
				"lost": lost - lostBefore, "owd": owd}
			lostBefore = lost
			bytes, packets, owd = 0, 0, nil
			mu.Unlock()
			log.write(entry)
		}
	}
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: pion_gcc send|recv [flags]")
	}
	switch os.Args[1] {
	case "send":
		send(os.Args[2:])
	case "recv":
		recv(os.Args[2:])
	default:
		fail("unknown mode %q (send or recv)", os.Args[1])
	}
}
