"""Loopback servers that are no unit."""
import socket
import threading


class SilentServer:
    """Accepts connections and answers nothing, or closes them at once."""

    def __init__(self, close_at_once):
        self.close_at_once = close_at_once
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.close_at_once:
                conn.close()
            else:
                self.held.append(conn)
