#!/usr/bin/env python3
"""Memory sentrel holds for request heads that never finish.

    bench/sentrel_header_memory.py <sentrel binary> <child binary> [connections] [kilobytes]

Starts sentrel in front of the stand-in child (tests/sentrel/children), opens `connections`
(default 300) connections that each send `kilobytes` (default 960) of one header without ever
ending the head, and prints sentrel's resident memory idle, with them all open, and its high-water
mark over the whole run; how many of them sentrel has closed, and whether a normal client is still
served meanwhile. With the 64 MiB bound on unfinished heads, the high-water mark should stay near the
idle size plus 64 MiB.
"""
import os, re, socket, subprocess, sys, time

def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))

def get(port, token):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET / HTTP/1.1\r\nHost: h\r\nX-Sentrel-Token: {token}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data.split(b" ", 2)[1].decode() if data else "none"

def main():
    sentrel, child = sys.argv[1], sys.argv[2]
    conns = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    kib = int(sys.argv[4]) if len(sys.argv) > 4 else 960
    env = {"PATH": os.environ.get("PATH", ""), "SENTREL_TOKEN": "tok"}
    p = subprocess.Popen([sentrel, "--listen-port", "0", "--child-port", "0", "--", child, "http", "{child-port}"],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r"(\d+)", p.stdout.readline()).group(1))
        for _ in range(100):
            if get(port, "tok") == "200":
                break
            time.sleep(0.1)
        idle = rss_kib(p.pid)
        head = b"GET / HTTP/1.1\r\nHost: h\r\nCookie: " + b"c" * (kib * 1000)
        socks = []
        for _ in range(conns):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            socks.append([s, 0])
        # Send every head as far as sentrel takes it, round-robin.
        deadline = time.time() + 30
        while time.time() < deadline and any(off < len(head) for _, off in socks):
            time.sleep(0.001)
            for entry in socks:
                s, off = entry
                if off >= len(head):
                    continue
                try:
                    entry[1] += s.send(head[off:off + 262144])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    entry[1] = len(head) + 1  # closed by sentrel
        sent_mb = sum(min(off, len(head)) for _, off in socks) / 1e6
        # Sentrel reads what waits on its sockets; the highest resident size over the next seconds
        # (the heads' own deadline is 10 s).
        samples = []
        for _ in range(12):
            samples.append(rss_kib(p.pid))
            time.sleep(0.5)
        loaded = max(samples)
        closed = 0
        for s, _ in socks:
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        served = get(port, "tok")
        high = rss_kib(p.pid, "VmHWM")  # the highest resident size at any time, sending included
        print(f"connections={conns} head_kb={kib} rss_idle_kib={idle} rss_peak_kib={loaded} rss_settled_kib={samples[-1]} rss_high_water_kib={high} "
              f"sent_mb={sent_mb:.0f} closed_by_sentrel={closed} normal_client={served}")
        for s, _ in socks:
            s.close()
    finally:
        p.terminate()
        p.wait(timeout=30)

if __name__ == "__main__":
    main()
