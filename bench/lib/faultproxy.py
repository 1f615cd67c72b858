"""A TCP relay put between the service and one of its HTTPS peers, which can make that peer
fail on demand:

  pass      connections are relayed to the peer (TLS passes through untouched)
  refuse    nothing listens at the port: connections are refused; open ones are closed
  silent    connections are accepted and read, and nothing is ever answered; open ones fall
            silent too (leaving this mode closes them, as a peer that restarts would)
  garbage   connections go to a TLS server that answers garbage: a 200 whose body is no JSON,
            or bytes that are no HTTP at all, then closes; open ones are closed

One thread with a selector carries every connection, so thousands of silent ones cost nothing.
Loopback only."""

import os
import selectors
import socket
import socketserver
import ssl
import threading


class GarbageServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_garbage_server(cert, key):
    """A TLS server on 127.0.0.1 that reads a request and answers garbage; gives its port."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    counter = {"n": 0}

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                conn = context.wrap_socket(self.request, server_side=True)
                conn.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data and len(data) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                counter["n"] += 1
                if counter["n"] % 2:
                    body = b"{\"datetime\": \x00\xff garbage ]]"
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                 b"Connection: close\r\n\r\n%s" % (len(body), body))
                else:
                    conn.sendall(b"\x00\x01\x02 this is no HTTP \xfe\xff\r\n\r\n" + os.urandom(64))
                conn.close()
            except (OSError, ssl.SSLError):
                pass

    server = GarbageServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


class FaultProxy:
    def __init__(self, backend_port, garbage_port, listen_port=0):
        self.backend = ("127.0.0.1", backend_port)
        self.garbage = ("127.0.0.1", garbage_port)
        self.mode = "pass"
        self.sel = selectors.DefaultSelector()
        self.peers = {}  # socket -> its partner (None for a silent or held connection)
        self.accepted = 0
        self.lock = threading.Lock()
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        self.sel.register(self.wake_r, selectors.EVENT_READ, "wake")
        self.pending = []
        self.listener = None
        self.port = listen_port
        self._listen()
        threading.Thread(target=self._loop, daemon=True).start()

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(1024)
        s.setblocking(False)
        self.port = s.getsockname()[1]
        self.listener = s
        self.sel.register(s, selectors.EVENT_READ, "accept")

    def set_mode(self, mode):
        assert mode in ("pass", "refuse", "silent", "garbage")
        done = threading.Event()
        with self.lock:
            self.pending.append((mode, done))
        os.write(self.wake_w, b"x")
        done.wait(5)

    def open_connections(self):
        return len(self.peers)

    def _close(self, sock):
        partner = self.peers.pop(sock, None)
        try:
            self.sel.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()
        if partner is not None and partner in self.peers:
            self.peers[partner] = None
            self._close(partner)

    def _close_all(self):
        for sock in list(self.peers):
            if sock in self.peers:
                self._close(sock)

    def _apply(self, mode):
        old, self.mode = self.mode, mode
        if old == mode:
            return
        if mode == "refuse":
            self.sel.unregister(self.listener)
            self.listener.close()
            self.listener = None
            self._close_all()
            return
        if self.listener is None:
            self._listen()
        if mode in ("garbage", "pass") or old == "silent":
            self._close_all()
        if mode == "silent":
            # Open connections stay open and are read, but nothing goes through any more.
            for sock in list(self.peers):
                partner = self.peers.get(sock)
                if partner is not None and partner in self.peers:
                    self.peers[sock] = None
                    self.peers.pop(partner, None)
                    try:
                        self.sel.unregister(partner)
                    except (KeyError, ValueError):
                        pass
                    partner.close()

    def _loop(self):
        while True:
            for key, _ in self.sel.select(1.0):
                what = key.data
                if what == "wake":
                    try:
                        os.read(self.wake_r, 4096)
                    except BlockingIOError:
                        pass
                    with self.lock:
                        pending, self.pending = self.pending, []
                    for mode, done in pending:
                        self._apply(mode)
                        done.set()
                elif what == "accept":
                    self._accept()
                else:
                    self._relay(key.fileobj)

    def _accept(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        self.accepted += 1
        client.setblocking(False)
        if self.mode == "silent":
            self.peers[client] = None
            self.sel.register(client, selectors.EVENT_READ, "conn")
            return
        target = self.garbage if self.mode == "garbage" else self.backend
        try:
            upstream = socket.create_connection(target, timeout=5)
        except OSError:
            client.close()
            return
        upstream.setblocking(False)
        self.peers[client] = upstream
        self.peers[upstream] = client
        self.sel.register(client, selectors.EVENT_READ, "conn")
        self.sel.register(upstream, selectors.EVENT_READ, "conn")

    def _relay(self, sock):
        if sock not in self.peers:
            return
        try:
            data = sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._close(sock)
            return
        partner = self.peers.get(sock)
        if partner is None:
            return  # silent: read and dropped
        try:
            partner.setblocking(True)
            partner.settimeout(5)
            partner.sendall(data)
            partner.setblocking(False)
        except OSError:
            self._close(sock)
