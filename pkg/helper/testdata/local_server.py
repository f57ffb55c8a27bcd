"""The listening side shared by the tests' fake HTTP(S) servers.

A fake server script defines its request handler and then:

    server = local_server.listen(Handler, cert, key)  # 127.0.0.1, a free port; TLS when cert and key are given
    local_server.serve(server)                          # prints the port on the first line, serves until killed

Every connection is served on a thread of its own, its TLS handshake
included: a handshake in the accept loop would make every other client wait
for a slow one, which on a busy machine outlasts their connect time-outs.
Clients that go away early (a cancellation, a size cap) are expected and not
reported, and nothing is logged per request.
"""
import http.server
import socketserver
import ssl


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # many clients may connect at once

    def server_bind(self):
        # The base class looks the host name up, which can stall without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request_thread(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            try:
                request.do_handshake()
            except OSError:
                self.shutdown_request(request)
                return
        super().process_request_thread(request, client_address)

    def handle_error(self, request, client_address):
        pass


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that logs nothing."""

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        """Answers code with the headers and body (bytes; none for HEAD), then closes the connection."""
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True


def listen(handler, cert=None, key=None):
    """A server for handler on 127.0.0.1 and a free port, speaking TLS with the PEM files cert and key if given."""
    server = Server(("127.0.0.1", 0), handler)
    if cert and key:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def port(server):
    return server.server_address[1]


def serve(server):
    """Prints the server's port on a line of its own, then serves until the process ends."""
    print(port(server), flush=True)
    server.serve_forever()
