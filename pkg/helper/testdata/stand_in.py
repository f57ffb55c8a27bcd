"""The server class of the tests' Python stand-ins for outside services.

    sys.path.insert(0, <this folder>)
    from stand_in import Server, use_tls
    server = Server(("127.0.0.1", 0), Handler)
    use_tls(server, cert_file, key_file)      # for HTTPS
    print(server.server_address[1], flush=True)
    server.serve_forever()

Every connection is served on a thread of its own, its TLS handshake
included: a handshake in the accept loop would make every other client wait
for a slow one, which on a busy machine outlasts their connect time-outs.
"""
import http.server
import socketserver
import ssl


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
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
        pass  # clients that go away early (cancellation, size cap) are expected


def use_tls(server, cert_file, key_file):
    """Serves HTTPS with the certificate and key in the PEM files; the
    handshakes run on the connections' threads."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_file, key_file)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
