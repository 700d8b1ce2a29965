"""A small peer speaking the node protocol: one compact JSON object per line,
{"type": ..., "payload": <string>}. Used both to talk to a running node and to stand in for
the peers a node asks for their chain at start-up."""
import json
import socket
import threading


def encode(type_, payload=""):
    return (json.dumps({"type": type_, "payload": payload}, separators=(",", ":"),
                       ensure_ascii=False) + "\n").encode()


def blocks_payload(blocks):
    return json.dumps(blocks, separators=(",", ":"), ensure_ascii=False)


class PeerClient:
    """A connection to a node."""

    def __init__(self, port, host="127.0.0.1", timeout=20, source="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0))
        self.reader = self.sock.makefile("rb")

    def send(self, type_, payload=""):
        self.sock.sendall(encode(type_, payload))

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv(self):
        """The next message as a dict, or None when the node closed the connection."""
        line = self.reader.readline()
        if not line:
            return None
        return json.loads(line)

    def request(self, type_, payload=""):
        self.send(type_, payload)
        return self.recv()

    def chain(self):
        reply = self.request("GET_BLOCKS")
        assert reply["type"] == "BLOCKS"
        return json.loads(reply["payload"])

    def close(self):
        self.reader.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FakePeer:
    """A listening peer. With `blocks` it answers GET_BLOCKS with them; with `silent` it
    accepts and never answers; `reply` sends those raw bytes instead; `trickle` sends one byte
    of a line it never ends every half second, until closed. `hold` (an Event) keeps the answer
    back until it is set; `answered` is set once an answer has been written."""

    def __init__(self, blocks=None, silent=False, reply=None, trickle=False, hold=None):
        self.blocks = blocks
        self.silent = silent
        self.reply = reply
        self.trickle = trickle
        self.hold = hold
        self.answered = threading.Event()
        self.closed = threading.Event()
        self.requests = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        self._open = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self._open.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            line = conn.makefile("rb").readline()
            self.requests.append(json.loads(line))
            if self.silent:
                return  # keep the connection open, say nothing
            if self.trickle:
                conn.sendall(b'{"type":"BLOCKS","payload":"')
                while not self.closed.wait(0.5):
                    conn.sendall(b"[")
                return
            if self.hold is not None:
                self.hold.wait()
            if self.reply is not None:
                conn.sendall(self.reply)
            elif self.blocks is not None:
                conn.sendall(encode("BLOCKS", blocks_payload(self.blocks)))
            self.answered.set()
            conn.close()
        except (OSError, ValueError):
            pass

    def close(self):
        self.closed.set()
        if self.hold is not None:
            self.hold.set()
        self.server.close()
        for c in self._open:
            try:
                c.close()
            except OSError:
                pass
