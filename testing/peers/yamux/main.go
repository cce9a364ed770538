// A multiplexer peer in the server role (the relay's side of the tunnel), for interop tests of
// the C++ client. It listens on 127.0.0.1, prints "LISTEN host:port", serves one connection
// (raw TCP, or a WebSocket at any path with -ws) with the scenario named by -scenario, prints
// "RESULT ok ..." or "RESULT fail ...", and exits.
package main

import (
	"bufio"
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	scenario = flag.String("scenario", "echo", "what to do on the connection")
	useWS    = flag.Bool("ws", false, "serve the multiplexer over a WebSocket")
	count    = flag.Int("n", 1000, "streams to open (open-many)")
	size     = flag.Int64("bytes", 64<<20, "bytes each way (bulk)")
	window   = flag.Int("window", 256*1024, "the peer's maximum stream window")
)

func result(format string, args ...interface{}) {
	fmt.Printf("RESULT "+format+"\n", args...)
}

// patternByte is the byte at offset k of the bulk data that both sides check.
func patternByte(k int64) byte { return byte(k % 251) }

// gate is a net.Conn whose reads stop once frozen: the peer then reads nothing more (so it
// answers no ping and takes no data) while its writes still work.
type gate struct {
	net.Conn
	frozen int32
	stop   chan struct{}
}

func (g *gate) Read(b []byte) (int, error) {
	if atomic.LoadInt32(&g.frozen) == 1 {
		<-g.stop
		return 0, io.EOF
	}
	return g.Conn.Read(b)
}

func (g *gate) freeze() { atomic.StoreInt32(&g.frozen, 1) }

// wsConn is a WebSocket seen as a byte stream: binary messages in, one binary message per write.
type wsConn struct {
	*websocket.Conn
	r  io.Reader
	mu sync.Mutex
}

func (c *wsConn) Read(b []byte) (int, error) {
	for {
		if c.r == nil {
			t, r, err := c.NextReader()
			if err != nil {
				return 0, err
			}
			if t != websocket.BinaryMessage {
				continue
			}
			c.r = r
		}
		n, err := c.r.Read(b)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(b []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if err := c.WriteMessage(websocket.BinaryMessage, b); err != nil {
		return 0, err
	}
	return len(b), nil
}

func (c *wsConn) SetDeadline(t time.Time) error {
	if err := c.SetReadDeadline(t); err != nil {
		return err
	}
	return c.SetWriteDeadline(t)
}

func main() {
	flag.Parse()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Println("RESULT fail listen:", err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %s\n", ln.Addr())
	var raw net.Conn
	if *useWS {
		got := make(chan net.Conn, 1)
		up := websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
		go http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			c, err := up.Upgrade(w, r, nil)
			if err != nil {
				return
			}
			// A text message first: the client must skip it.
			c.WriteMessage(websocket.TextMessage, []byte("not for the multiplexer"))
			got <- &wsConn{Conn: c}
			select {}
		}))
		raw = <-got
	} else {
		raw, err = ln.Accept()
		if err != nil {
			result("fail accept: %v", err)
			os.Exit(1)
		}
	}
	g := &gate{Conn: raw, stop: make(chan struct{})}
	if *scenario == "raw" {
		// The same bytes as bulk on the bare connection: the baseline of the benchmarks.
		if err := exchange(raw, raw); err != nil {
			result("fail %v", err)
			os.Exit(1)
		}
		result("ok %d bytes each way", *size)
		raw.Close()
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.EnableKeepAlive = false // the client's keep-alive is what the tests watch
	// A loaded test machine must not make the peer give up on its own writes.
	cfg.ConnectionWriteTimeout = 60 * time.Second
	if *scenario == "backlog1" {
		cfg.AcceptBacklog = 1
	}
	sess, err := yamux.Server(g, cfg)
	if err != nil {
		result("fail server: %v", err)
		os.Exit(1)
	}
	if err := run(sess, g); err != nil {
		result("fail %v", err)
		os.Exit(1)
	}
}

func run(sess *yamux.Session, g *gate) error {
	switch *scenario {
	case "echo":
		// Echoes every stream the client opens until the session ends.
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				result("ok session ended")
				return nil
			}
			go func() {
				io.Copy(s, s)
				s.Close()
			}()
		}
	case "open-many":
		return openMany(sess)
	case "bulk":
		return bulk(sess)
	case "backlog1":
		// Accepts nothing: the client's second stream overflows the backlog of one and is reset.
		<-sess.CloseChan()
		result("ok session ended")
		return nil
	case "reset":
		s, err := sess.OpenStream()
		if err != nil {
			return err
		}
		if _, err := s.Write([]byte("hello\n")); err != nil {
			return err
		}
		_, err = io.ReadAll(s)
		if errors.Is(err, yamux.ErrConnectionReset) {
			result("ok reset seen")
			return nil
		}
		return fmt.Errorf("read ended with %v, want a reset", err)
	case "goaway":
		s, err := sess.OpenStream()
		if err != nil {
			return err
		}
		if err := sess.GoAway(); err != nil {
			return err
		}
		// The stream opened before the go-away still works both ways.
		line, err := bufio.NewReader(s).ReadString('\n')
		if err != nil {
			return fmt.Errorf("read after go-away: %v", err)
		}
		if _, err := s.Write([]byte("still " + line)); err != nil {
			return err
		}
		s.Close()
		// The client's own go-away makes opens here fail.
		deadline := time.Now().Add(60 * time.Second)
		for time.Now().Before(deadline) {
			if _, err := sess.OpenStream(); errors.Is(err, yamux.ErrRemoteGoAway) {
				result("ok remote go-away seen")
				<-sess.CloseChan()
				return nil
			}
			time.Sleep(20 * time.Millisecond)
		}
		return errors.New("client's go-away never arrived")
	case "freeze":
		// One exchange, then the peer stops reading the connection: no pings are answered.
		s, err := sess.AcceptStream()
		if err != nil {
			return err
		}
		buf := make([]byte, 5)
		if _, err := io.ReadFull(s, buf); err != nil {
			return err
		}
		if _, err := s.Write(buf); err != nil {
			return err
		}
		g.freeze()
		result("ok frozen")
		// Waits for the client to drop the connection (its reads then fail on our side too).
		b := make([]byte, 1)
		for {
			if _, err := g.Conn.Read(b); err != nil {
				close(g.stop)
				result("ok client closed")
				return nil
			}
		}
	}
	return fmt.Errorf("unknown scenario %q", *scenario)
}

// openMany opens -n streams at once; each sends "stream i\n" and expects it echoed back whole.
func openMany(sess *yamux.Session) error {
	var wg sync.WaitGroup
	var failures int32
	var firstErr atomic.Value
	for i := 0; i < *count; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			err := func() error {
				s, err := sess.OpenStream()
				if err != nil {
					return err
				}
				defer s.Close()
				msg := fmt.Sprintf("stream %d\n", i)
				if _, err := s.Write([]byte(msg)); err != nil {
					return err
				}
				got := make([]byte, len(msg))
				if _, err := io.ReadFull(s, got); err != nil {
					return err
				}
				if string(got) != msg {
					return fmt.Errorf("stream %d echoed %q", i, got)
				}
				return nil
			}()
			if err != nil {
				atomic.AddInt32(&failures, 1)
				firstErr.Store(err.Error())
			}
		}(i)
	}
	wg.Wait()
	if failures > 0 {
		return fmt.Errorf("%d streams failed, one with: %v", failures, firstErr.Load())
	}
	result("ok %d streams", *count)
	<-sess.CloseChan()
	return nil
}

// bulk opens one stream and exchanges -bytes each way on it.
func bulk(sess *yamux.Session) error {
	s, err := sess.OpenStream()
	if err != nil {
		return err
	}
	if err := exchange(s, s); err != nil {
		return err
	}
	result("ok %d bytes each way", *size)
	s.Close()
	<-sess.CloseChan()
	return nil
}

// exchange sends -bytes of the pattern on w while reading as many from r and checking them.
func exchange(r io.Reader, w io.Writer) error {
	errs := make(chan error, 1)
	go func() {
		h := sha256.New()
		buf := make([]byte, 256<<10)
		var off int64
		for off < *size {
			n := int64(len(buf))
			if *size-off < n {
				n = *size - off
			}
			for i := int64(0); i < n; i++ {
				buf[i] = patternByte(off + i)
			}
			h.Write(buf[:n])
			if _, err := w.Write(buf[:n]); err != nil {
				errs <- fmt.Errorf("write at %d: %v", off, err)
				return
			}
			off += n
		}
		fmt.Printf("SENT %s\n", hex.EncodeToString(h.Sum(nil)))
		errs <- nil
	}()
	buf := make([]byte, 64<<10)
	var off int64
	for off < *size {
		n, err := r.Read(buf)
		for i := 0; i < n; i++ {
			if buf[i] != patternByte(off+int64(i)) {
				return fmt.Errorf("client byte %d wrong", off+int64(i))
			}
		}
		off += int64(n)
		if err != nil {
			return fmt.Errorf("read at %d: %v", off, err)
		}
	}
	return <-errs
}
