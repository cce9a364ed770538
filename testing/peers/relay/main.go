// A stand-in for the relay service, for tests of the node's relay client: binding by pending
// code, Quillet account information, tips, local service registration, and the tunnel (a
// WebSocket carrying a multiplexer in the server role). A second, public listener forwards
// every request it receives through the current tunnel, one stream per request, as the relay
// does for a browser: plain HTTP as HTTP/1.1 on the stream, WebSocket upgrades as a handshake
// followed by relayed frames.
//
// It prints "LISTEN host:port" (relay API and tunnel) and "PUBLIC host:port" (browsers), and
// serves until killed. Test control: GET /_test/state (with "open_streams", the current
// tunnel's streams not yet ended by both sides nor reset by either),
// POST /_test/reject?status=&code=, POST /_test/tips (the body is served as is), POST /_test/services-fail?status=,
// POST /_test/drop (closes the tunnels), POST /_test/hold?n=&data= (opens n streams that each
// get data and then nothing more), POST /_test/flood?n=&per= (writes n raw window-update frames
// on the current tunnel, per of them packed into each WebSocket message).
//
// On the public side a path "/s/<slug>/rest" is relayed as "/rest" for the local service
// <slug>; the header "X-Test-Omit-Marker" makes the relay leave out its relayed marker.
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	addr         = flag.String("addr", "127.0.0.1:0", "relay API and tunnel listener")
	publicAddr   = flag.String("public", "127.0.0.1:0", "public listener")
	confirmAfter = flag.Int("confirm-after", 2, "pending polls before a code is confirmed")
	token        = flag.String("token", "dt_test_token", "device token given at binding")
	nodeID       = flag.String("node-id", "node-1", "node id given at binding")
	nodeName     = flag.String("node-name", "relay-node", "node name the tunnel handshake reports")
	quillet      = flag.String("quillet-token", "qt_test", "Quillet token given at a Quillet binding")
)

type service struct {
	Enabled bool   `json:"enabled"`
	Name    string `json:"name"`
}

type state struct {
	mu            sync.Mutex
	polls         map[string]int
	pollDeviceIDs []string
	tunnels       int
	refused       int
	rejectStatus  int
	rejectCode    string
	tips          []byte
	services      map[string]service
	serviceCalls  []string
	servicesFail  int
	sessions      []*yamux.Session
	current       *yamux.Session
	lastAuth      string
	userinfoAuth  string
	held          int     // streams opened by /_test/hold
	heldEnded     int     // of those, the ones the node has ended
	conn          *wsConn // the current tunnel's connection, for raw frames
	flooded       int     // raw frames written by /_test/flood
	floodsDone    int     // floods written whole
}

var st = &state{
	polls:    map[string]int{},
	services: map[string]service{},
	tips:     []byte(`[{"id":"t1","title":"First tip","dismissible":true},{"id":"t2","title":" "}]`),
}

func writeJSON(w http.ResponseWriter, status int, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(v)
}

// wsConn is a WebSocket seen as a byte stream: binary messages in, one binary message per
// yamux frame out. The multiplexer writes a data frame's header and its payload in two writes;
// the header is held back and goes with its payload, one message and one write to the socket
// (as two messages, every frame cost the node two reads and its payload a second write).
type wsConn struct {
	*websocket.Conn
	r    io.Reader
	mu   sync.Mutex
	head []byte // a data frame's header waiting for its payload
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

// yamuxHeaderSize and yamuxTypeData are the multiplexer's frame header length and data type.
const (
	yamuxHeaderSize = 12
	yamuxTypeData   = 0
)

func (c *wsConn) Write(b []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.head == nil && len(b) == yamuxHeaderSize && b[1] == yamuxTypeData &&
		binary.BigEndian.Uint32(b[8:]) > 0 {
		c.head = append([]byte(nil), b...)
		return len(b), nil
	}
	msg := b
	if c.head != nil {
		msg = append(c.head, b...)
		c.head = nil
	}
	if err := c.WriteMessage(websocket.BinaryMessage, msg); err != nil {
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

func bearer(r *http.Request) string {
	return strings.TrimPrefix(r.Header.Get("Authorization"), "Bearer ")
}

func handlePoll(listen string) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		code := r.URL.Query().Get("code")
		purpose := r.URL.Query().Get("purpose")
		st.mu.Lock()
		st.polls[code]++
		n := st.polls[code]
		st.pollDeviceIDs = append(st.pollDeviceIDs, r.Header.Get("X-Velnor-Device-ID"))
		st.mu.Unlock()
		if code == "" {
			writeJSON(w, 400, map[string]string{"error": "code required"})
			return
		}
		if n <= *confirmAfter {
			writeJSON(w, 200, map[string]interface{}{"status": "pending", "next_poll_after_ms": 50})
			return
		}
		if purpose == "quillet" {
			writeJSON(w, 200, map[string]interface{}{"status": "confirmed", "quillet_token": *quillet})
			return
		}
		writeJSON(w, 200, map[string]interface{}{
			"status":       "confirmed",
			"device_token": *token,
			"node_id":      *nodeID,
			"node_name":    "bound-name",
			"endpoint":     "ws://" + listen + "/tunnel?v=1",
		})
	}
}

func handleUserinfo(w http.ResponseWriter, r *http.Request) {
	st.mu.Lock()
	st.userinfoAuth = bearer(r)
	st.mu.Unlock()
	if b := bearer(r); b != *token && b != *quillet {
		writeJSON(w, 401, map[string]string{"error": "token_invalid"})
		return
	}
	writeJSON(w, 200, map[string]interface{}{
		"success": true,
		"data":    map[string]interface{}{"balance": 7, "api_keys": []string{"k1"}},
		"purpose": r.URL.Query().Get("purpose"),
	})
}

func handleTips(w http.ResponseWriter, r *http.Request) {
	st.mu.Lock()
	body := st.tips
	st.mu.Unlock()
	w.Header().Set("Content-Type", "application/json")
	w.Write(body)
}

func handleServices(w http.ResponseWriter, r *http.Request) {
	// /api/device/nodes/<id>/services/<slug>
	parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/api/device/nodes/"), "/")
	if len(parts) != 3 || parts[1] != "services" {
		http.NotFound(w, r)
		return
	}
	st.mu.Lock()
	defer st.mu.Unlock()
	st.serviceCalls = append(st.serviceCalls, r.Method+" "+parts[0]+" "+parts[2])
	if bearer(r) != *token || parts[0] != *nodeID {
		writeJSON(w, 401, map[string]string{"error": "device_token_invalid"})
		return
	}
	if st.servicesFail != 0 {
		w.WriteHeader(st.servicesFail)
		return
	}
	switch r.Method {
	case "PUT":
		var s service
		if err := json.NewDecoder(r.Body).Decode(&s); err != nil {
			w.WriteHeader(400)
			return
		}
		st.services[parts[2]] = s
		w.WriteHeader(200)
	case "DELETE":
		if _, ok := st.services[parts[2]]; !ok {
			w.WriteHeader(404)
			return
		}
		delete(st.services, parts[2])
		w.WriteHeader(204)
	default:
		w.WriteHeader(405)
	}
}

func handleTunnel(w http.ResponseWriter, r *http.Request) {
	st.mu.Lock()
	st.lastAuth = r.Header.Get("Authorization")
	status, code := st.rejectStatus, st.rejectCode
	if status == 0 && bearer(r) != *token {
		status, code = 401, "device_token_invalid"
	}
	if status != 0 {
		st.refused++
		st.mu.Unlock()
		writeJSON(w, status, map[string]string{"error": code})
		return
	}
	st.mu.Unlock()
	up := websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
	c, err := up.Upgrade(w, r, http.Header{"X-Velnor-Relay-Node-Name": {*nodeName}})
	if err != nil {
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = quietLog{}
	wc := &wsConn{Conn: c}
	sess, err := yamux.Server(wc, cfg)
	if err != nil {
		c.Close()
		return
	}
	st.mu.Lock()
	st.tunnels++
	st.sessions = append(st.sessions, sess)
	st.current = sess
	st.conn = wc
	st.mu.Unlock()
	<-sess.CloseChan()
	c.Close()
}

func handleState(w http.ResponseWriter, r *http.Request) {
	st.mu.Lock()
	defer st.mu.Unlock()
	live := 0
	for _, s := range st.sessions {
		if !s.IsClosed() {
			live++
		}
	}
	// Streams of the current tunnel that are still open: a stream leaves the count once both
	// sides have closed it, or either has reset it.
	open := 0
	if st.current != nil {
		open = st.current.NumStreams()
	}
	writeJSON(w, 200, map[string]interface{}{
		"open_streams":    open,
		"polls":           st.polls,
		"poll_device_ids": st.pollDeviceIDs,
		"tunnels":         st.tunnels,
		"live_tunnels":    live,
		"refused":         st.refused,
		"services":        st.services,
		"service_calls":   st.serviceCalls,
		"last_auth":       st.lastAuth,
		"userinfo_auth":   st.userinfoAuth,
		"held":            st.held,
		"held_ended":      st.heldEnded,
		"flooded":         st.flooded,
		"floods_done":     st.floodsDone,
	})
}

func handleControl(w http.ResponseWriter, r *http.Request) {
	st.mu.Lock()
	defer st.mu.Unlock()
	q := r.URL.Query()
	switch r.URL.Path {
	case "/_test/reject":
		st.rejectStatus, _ = strconv.Atoi(q.Get("status"))
		st.rejectCode = q.Get("code")
	case "/_test/tips":
		st.tips, _ = io.ReadAll(r.Body)
	case "/_test/services-fail":
		st.servicesFail, _ = strconv.Atoi(q.Get("status"))
	case "/_test/drop":
		for _, s := range st.sessions {
			s.Close()
		}
	case "/_test/hold":
		n, _ := strconv.Atoi(q.Get("n"))
		if st.current != nil && !st.current.IsClosed() {
			go hold(st.current, n, q.Get("data"))
		}
	case "/_test/flood":
		n, _ := strconv.Atoi(q.Get("n"))
		per, _ := strconv.Atoi(q.Get("per"))
		if per < 1 {
			per = 1
		}
		if st.conn != nil && st.current != nil && !st.current.IsClosed() {
			go flood(st.conn, n, per)
		}
	default:
		http.NotFound(w, r)
		return
	}
	w.WriteHeader(204)
}

// quietLog is the multiplexer's log without the lines a flood makes by the thousand: the node
// answers frames for streams this side never opened, which the multiplexer reports one by one.
type quietLog struct{}

func (quietLog) Write(b []byte) (int, error) {
	line := string(b)
	if strings.Contains(line, "frame for missing stream") ||
		strings.Contains(line, "Discarding data for stream") {
		return len(b), nil
	}
	return os.Stderr.Write(b)
}

// Multiplexer frame types and flags, as raw frames carry them.
const (
	yamuxTypeWindowUpdate = 1
	yamuxFlagSYN          = 1
	yamuxFlagACK          = 2
	yamuxFlagFIN          = 4
	yamuxFlagRST          = 8
)

// flood writes n raw window-update frames past the multiplexer, as a hostile relay can: every
// fourth opens a stream of a new id (with SYN alone, or with ACK, FIN or RST beside it), the
// others land on streams the flood opened before (with no flag, ACK, FIN or RST, and deltas up
// to the largest), and a few on ids of this side's own streams, without flags. The flood's ids
// lie far above those the multiplexer gives, so no SYN repeats a live stream.
func flood(c *wsConn, n, per int) {
	const firstID = uint32(1 << 30)
	opened := uint32(0) // new ids so far
	deltas := []uint32{0, 1, 256 << 10, 0xFFFFFFFF}
	synFlags := []uint16{yamuxFlagSYN, yamuxFlagSYN | yamuxFlagACK, yamuxFlagSYN | yamuxFlagFIN,
		yamuxFlagSYN | yamuxFlagRST}
	oldFlags := []uint16{0, yamuxFlagACK, yamuxFlagFIN, yamuxFlagRST}
	frame := func(b []byte, flags uint16, id, delta uint32) []byte {
		var h [12]byte
		h[1] = yamuxTypeWindowUpdate
		binary.BigEndian.PutUint16(h[2:], flags)
		binary.BigEndian.PutUint32(h[4:], id)
		binary.BigEndian.PutUint32(h[8:], delta)
		return append(b, h[:]...)
	}
	for sent := 0; sent < n; {
		msg := make([]byte, 0, per*12)
		k := 0
		for ; k < per && sent+k < n; k++ {
			i := sent + k
			switch {
			case i%4 == 0 || opened == 0:
				msg = frame(msg, synFlags[(i/4)%4], firstID+2*opened, deltas[(i/4)%4])
				opened++
			case i%97 == 1:
				msg = frame(msg, 0, 2*uint32(1+i%64), deltas[i%4])
			default:
				old := firstID + 2*(uint32(i*7919)%opened)
				msg = frame(msg, oldFlags[i%4], old, deltas[(i/3)%4])
			}
		}
		c.mu.Lock()
		err := c.WriteMessage(websocket.BinaryMessage, msg)
		c.mu.Unlock()
		if err != nil {
			return
		}
		sent += k
		st.mu.Lock()
		st.flooded = sent
		st.mu.Unlock()
	}
	st.mu.Lock()
	st.floodsDone++
	st.mu.Unlock()
}

// hold opens n streams as a hostile relay does, writes data (a request cut short, or nothing)
// on each and never finishes it, and counts the streams the node ends.
func hold(sess *yamux.Session, n int, data string) {
	for i := 0; i < n; i++ {
		s, err := sess.Open()
		if err != nil {
			return
		}
		st.mu.Lock()
		st.held++
		st.mu.Unlock()
		go func() {
			if data != "" {
				s.Write([]byte(data))
			}
			io.Copy(io.Discard, s)
			s.Close()
			st.mu.Lock()
			st.heldEnded++
			st.mu.Unlock()
		}()
	}
}

func currentSession() *yamux.Session {
	st.mu.Lock()
	defer st.mu.Unlock()
	if st.current == nil || st.current.IsClosed() {
		return nil
	}
	return st.current
}

// relayRequest is the request as it goes on the stream: slug taken from the path, the marker
// set, the test's own headers removed.
func relayRequest(r *http.Request) *http.Request {
	out := r.Clone(r.Context())
	out.RequestURI = ""
	if strings.HasPrefix(out.URL.Path, "/s/") {
		rest := strings.TrimPrefix(out.URL.Path, "/s/")
		slug := rest
		path := "/"
		if i := strings.Index(rest, "/"); i >= 0 {
			slug, path = rest[:i], rest[i:]
		}
		out.URL.Path = path
		out.URL.RawPath = ""
		out.Header.Set("X-Velnor-Relay-Service-Slug", slug)
	}
	if out.Header.Get("X-Test-Omit-Marker") == "" {
		out.Header.Set("X-Velnor-Relayed", "1")
	}
	out.Header.Del("X-Test-Omit-Marker")
	out.Header.Set("X-Forwarded-Proto", "https")
	out.URL.Scheme = ""
	out.URL.Host = ""
	return out
}

func handlePublic(w http.ResponseWriter, r *http.Request) {
	sess := currentSession()
	if sess == nil {
		writeJSON(w, 502, map[string]string{"error": "node_offline"})
		return
	}
	stream, err := sess.Open()
	if err != nil {
		writeJSON(w, 502, map[string]string{"error": "stream_open_failed"})
		return
	}
	// Closed off the answer's way: the browser has the answer once this handler returns, and
	// closing waits for the multiplexer to have written the stream's last frame.
	defer func() { go stream.Close() }()
	out := relayRequest(r)
	if websocket.IsWebSocketUpgrade(r) {
		relayWebSocket(w, r, out, stream)
		return
	}
	if err := out.Write(stream); err != nil {
		writeJSON(w, 502, map[string]string{"error": "stream_write_failed"})
		return
	}
	_, resp := readResponse(w, stream, out)
	if resp == nil {
		return
	}
	copyResponse(w, resp)
}

// readResponse reads the node's answer from the stream; nil (after a 502) when there is none.
func readResponse(w http.ResponseWriter, stream net.Conn, out *http.Request) (*bufio.Reader, *http.Response) {
	br := bufio.NewReader(stream)
	resp, err := http.ReadResponse(br, out)
	if err != nil {
		writeJSON(w, 502, map[string]string{"error": "bad_node_response: " + err.Error()})
		return br, nil
	}
	return br, resp
}

// copyResponse hands the node's answer to the browser.
func copyResponse(w http.ResponseWriter, resp *http.Response) {
	defer resp.Body.Close()
	for k, vs := range resp.Header {
		for _, v := range vs {
			w.Header().Add(k, v)
		}
	}
	w.WriteHeader(resp.StatusCode)
	io.Copy(w, resp.Body)
}

// relayWebSocket sends the handshake on the stream and, once the node accepted it, carries
// the browser's messages as frames: 0x01 type len payload, 0x02 code len reason.
func relayWebSocket(w http.ResponseWriter, r *http.Request, out *http.Request, stream net.Conn) {
	var b strings.Builder
	fmt.Fprintf(&b, "GET %s HTTP/1.1\r\nHost: %s\r\n", out.URL.RequestURI(), r.Host)
	for k, vs := range out.Header {
		for _, v := range vs {
			fmt.Fprintf(&b, "%s: %s\r\n", k, v)
		}
	}
	b.WriteString("\r\n")
	if _, err := io.WriteString(stream, b.String()); err != nil {
		writeJSON(w, 502, map[string]string{"error": "stream_write_failed"})
		return
	}
	br, resp := readResponse(w, stream, out)
	if resp == nil {
		return
	}
	if resp.StatusCode != http.StatusSwitchingProtocols {
		copyResponse(w, resp)
		return
	}
	up := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	if p := resp.Header.Get("Sec-WebSocket-Protocol"); p != "" {
		up.Subprotocols = []string{p}
	}
	c, err := up.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	defer c.Close()
	done := make(chan struct{}, 2)
	go func() {
		defer func() { done <- struct{}{} }()
		for {
			t, data, err := c.ReadMessage()
			if err != nil {
				code, reason := websocket.CloseNormalClosure, ""
				if ce, ok := err.(*websocket.CloseError); ok {
					code, reason = ce.Code, ce.Text
				}
				h := []byte{0x02, byte(code >> 8), byte(code), 0, 0, 0, 0}
				binary.BigEndian.PutUint32(h[3:], uint32(len(reason)))
				stream.Write(append(h, reason...))
				return
			}
			h := []byte{0x01, byte(t), 0, 0, 0, 0}
			binary.BigEndian.PutUint32(h[2:], uint32(len(data)))
			if _, err := stream.Write(append(h, data...)); err != nil {
				return
			}
		}
	}()
	go func() {
		defer func() { done <- struct{}{} }()
		for {
			kind, err := br.ReadByte()
			if err != nil {
				c.WriteControl(websocket.CloseMessage,
					websocket.FormatCloseMessage(websocket.CloseNormalClosure, "stream_ended"),
					time.Now().Add(time.Second))
				return
			}
			switch kind {
			case 0x01:
				h := make([]byte, 5)
				if _, err := io.ReadFull(br, h); err != nil {
					return
				}
				data := make([]byte, binary.BigEndian.Uint32(h[1:]))
				if _, err := io.ReadFull(br, data); err != nil {
					return
				}
				if err := c.WriteMessage(int(h[0]), data); err != nil {
					return
				}
			case 0x02:
				h := make([]byte, 6)
				if _, err := io.ReadFull(br, h); err != nil {
					return
				}
				reason := make([]byte, binary.BigEndian.Uint32(h[2:]))
				if _, err := io.ReadFull(br, reason); err != nil {
					return
				}
				code := int(binary.BigEndian.Uint16(h[:2]))
				c.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(code, string(reason)),
					time.Now().Add(time.Second))
				return
			default:
				return
			}
		}
	}()
	<-done
}

func main() {
	flag.Parse()
	// The fake shares the machine with the node it serves. At the collector's default its small
	// heap was collected dozens of times a second under a load of relayed requests (an
	// allocation of some kilobytes each), and that work came out of the processors the node and
	// the benchmark's direct reference share with it.
	debug.SetGCPercent(400)
	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fmt.Println("RESULT fail listen:", err)
		os.Exit(1)
	}
	pub, err := net.Listen("tcp", *publicAddr)
	if err != nil {
		fmt.Println("RESULT fail listen:", err)
		os.Exit(1)
	}
	listen := ln.Addr().String()
	mux := http.NewServeMux()
	mux.HandleFunc("/api/bind/poll", handlePoll(listen))
	mux.HandleFunc("/api/quillet/userinfo", handleUserinfo)
	mux.HandleFunc("/api/tips", handleTips)
	mux.HandleFunc("/api/device/nodes/", handleServices)
	mux.HandleFunc("/tunnel", handleTunnel)
	mux.HandleFunc("/_test/state", handleState)
	mux.HandleFunc("/_test/", handleControl)
	go http.Serve(pub, http.HandlerFunc(handlePublic))
	fmt.Printf("LISTEN %s\n", listen)
	fmt.Printf("PUBLIC %s\n", pub.Addr())
	http.Serve(ln, mux)
}
