"""What the stand-in hub and the recording proxy share: an HTTP/1.1 server on 127.0.0.1 and a
free port (printed first as "PORT <n>"), and JSON control lines on standard input, each answered
with one JSON line on standard output. The server stops when standard input ends."""
import json
import sys
import threading
from http.server import ThreadingHTTPServer


def serve(handler_class, answer_control):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True

    def control():
        for line in sys.stdin:
            if line.strip():
                sys.stdout.write(json.dumps(answer_control(json.loads(line))) + "\n")
                sys.stdout.flush()
        server.shutdown()

    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    threading.Thread(target=control, daemon=True).start()
    server.serve_forever()


def raw_target(handler):
    """The request target as sent: the standard handler folds a leading "//" in handler.path."""
    return handler.requestline.split(" ")[1]
