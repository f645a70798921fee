"""A small rtl_tcp server on loopback for the tests: it greets like rtl_tcp,
replays unsigned 8-bit I/Q bytes and keeps every 5-byte command it receives."""
import socket
import struct
import threading


class RtlTcpServer:
    """Serves ``data`` (bytes) to each client: once, or ``loop`` times over.

    ``drop_after`` closes the first connection after that many bytes (a lost
    link); ``commands`` holds the raw 5-byte commands in arrival order.
    """

    def __init__(self, data, tuner=5, loop=1, drop_after=None, greeting=b"RTL0", pace=None):
        self.data = data
        self.tuner = tuner
        self.loop = loop
        self.drop_after = drop_after
        self.greeting = greeting
        self.pace = pace
        self.commands = []
        self.connections = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(10)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            with conn:
                threading.Thread(target=self._commands, args=(conn,), daemon=True).start()
                try:
                    conn.sendall(self.greeting + struct.pack(">II", self.tuner, 29))
                    limit = self.drop_after if self.connections == 1 else None
                    self._stream(conn, limit)
                    conn.shutdown(socket.SHUT_RDWR)   # wakes the command reader too
                except OSError:
                    pass

    def _stream(self, conn, limit):
        sent = 0
        for _ in range(self.loop):
            for i in range(0, len(self.data), 4096):
                if self._stop.is_set():
                    return
                chunk = self.data[i:i + 4096]
                if limit is not None and sent + len(chunk) > limit:
                    conn.sendall(chunk[:limit - sent])
                    return
                conn.sendall(chunk)
                sent += len(chunk)
                if self.pace:
                    self._stop.wait(self.pace)
        self._stop.wait()   # an rtl_tcp server keeps the link open

    def _commands(self, conn):
        buf = b""
        while True:
            try:
                part = conn.recv(64)
            except OSError:
                return
            if not part:
                return
            buf += part
            while len(buf) >= 5:
                self.commands.append(buf[:5])
                buf = buf[5:]

    def close(self):
        self._stop.set()
        self._listener.close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
