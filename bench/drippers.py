# Nine clients, each sending a chunked request whose trailer section it
# drips a byte at a time for SECONDS: bench/drippers.py SECONDS
import socket, sys, threading, time
stop = time.time() + float(sys.argv[1])
def drip():
    while time.time() < stop:
        s = socket.create_connection(("127.0.0.1", 9753)); s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n")
        field = b"X-Trailer-Field: 0123456789\r\n"
        try:
            while time.time() < stop:
                for b in field:
                    s.send(bytes([b]))
        except OSError:
            pass
        s.close()
ts = [threading.Thread(target=drip) for _ in range(9)]
[t.start() for t in ts]; [t.join() for t in ts]
