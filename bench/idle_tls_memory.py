#!/usr/bin/env python3
"""Resident memory of idle TLS clients on the real program, per client.

Starts `vornel-server --headless --tls-cert ... --tls-key ...` on a port the system chose (read
from its log), with a certificate made here with openssl, and connects loopback TLS clients to it
in steps: --base clients first, then up to each --clients count. At each mark every client has
finished its handshake, one of them sends a probe line and every client reads that line relayed
back, so the program holds each of them as a client and has written to each; after --settle
seconds with nothing sent, the program's VmRSS is read from /proc. The figure is the growth of
VmRSS from the --base mark to each mark, per client added: what one more idle TLS client costs a
relay that already holds some, not what the first ones cost an empty process.

    bench/idle_tls_memory.py [--exe PATH] [--base 200] [--clients 2000,10000] [--settle 2]
                             [--threads N] [--groups LIST] [--plain] [--keep-log PATH]
                             [-- PROGRAM OPTIONS]

What a TLS 1.3 connection keeps depends on its key exchange: OpenSSL keeps both sides' key
shares until the connection ends, and a P-384 pair costs about 4 KiB more than an X25519 one.
The clients offer a key share for the first group of the system's OpenSSL configuration, or of
--groups (such as X25519:P-256:P-384); the program keeps the system's. The line of figures says
which group the connections used.

--plain connects plain TCP clients to a plain listener, for comparison. Options after -- go to
the program as they are. Every process it starts is stopped at the end, also on failure.
"""
import argparse
import concurrent.futures
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from benchprocesses import logged_port, read_exactly, resident_kib, stop

CLIENT_TIMEOUT = 20  # seconds for one client's connect and handshake, and for each read


def make_certificate(folder):
    """A self-signed P-256 certificate for 127.0.0.1; returns the paths of it and its key."""
    certificate, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                    "-out", certificate], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    return certificate, key


def use_client_groups(groups, folder):
    """Makes this process's OpenSSL offer groups; returns the configuration the program keeps."""
    kept = os.environ.get("OPENSSL_CONF")
    if groups:
        path = os.path.join(folder, "client-groups.cnf")
        with open(path, "w") as conf:
            conf.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                       f"system_default = groups\n[groups]\nGroups = {groups}\n")
        os.environ["OPENSSL_CONF"] = path  # read when ssl is first imported
    return kept


def negotiated_group(port):
    """The group of the clients' key exchange, as openssl s_client reports it."""
    try:
        done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}"],
                              input=b"", capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        return "unknown"
    found = re.search(rb"Server Temp Key: ([^\n]+)", done.stdout)
    return found.group(1).decode() if found else "unknown"


def start_program(command, log_path, openssl_conf):
    """The program, listening on a port the system chose; returns the process and the port."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "OPENSSL_CONF"):
        env.pop(name, None)
    if openssl_conf is not None:
        env["OPENSSL_CONF"] = openssl_conf
    with open(log_path, "w") as log:
        program = subprocess.Popen(command + ["--headless", "--port", "0"], env=env, stdout=log,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    port = logged_port(log_path, 20)
    if port is None:
        stop(program)
        raise RuntimeError("the program did not listen: " + open(log_path).read()[-2000:])
    return program, port


def connector(port, context):
    def connect(_):
        raw = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT)
        if context is None:
            return raw
        try:
            return context.wrap_socket(raw, server_hostname="127.0.0.1")
        except BaseException:
            raw.close()
            raise
    return connect


def probe(clients, mark):
    """One line relayed to every client: each is a client of the program, written to once."""
    line = f"probe {mark}\n".encode()
    expected = b"127.0.0.1: " + line
    clients[0].sendall(line)
    for client in clients:
        got = read_exactly(client, len(expected))
        if got != expected:
            raise RuntimeError(f"a client read {got!r}, not {expected!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default="build/app/vornel-server")
    parser.add_argument("--base", type=int, default=200)
    parser.add_argument("--clients", default="2000,10000")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds idle before each reading of VmRSS")
    parser.add_argument("--threads", type=int, help="the program's --io-threads")
    parser.add_argument("--groups", help="the groups the clients offer, first one's key share")
    parser.add_argument("--plain", action="store_true", help="plain TCP, for comparison")
    parser.add_argument("--keep-log", help="copy the program's log here")
    parser.add_argument("program_options", nargs="*")
    args = parser.parse_args()
    marks = sorted(int(count) for count in args.clients.split(","))
    if not marks or marks[0] <= args.base:
        parser.error("every --clients count must be above --base")

    # One descriptor per client here, and a few more.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < marks[-1] + 100:
        sys.exit(f"the hard limit on open files ({hard}) is below {marks[-1] + 100}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    folder = tempfile.mkdtemp(prefix="idle-tls-")
    log_path = os.path.join(folder, "program.log")
    program = None
    clients = []
    try:
        command = [args.exe] + args.program_options
        if args.threads:
            command += ["--io-threads", str(args.threads)]
        program_conf = use_client_groups(args.groups, folder)
        context = None
        if not args.plain:
            import ssl
            certificate, key = make_certificate(folder)
            command += ["--tls-cert", certificate, "--tls-key", key]
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(certificate)
        program, port = start_program(command, log_path, program_conf)
        connect = connector(port, context)
        readings = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            for mark in [args.base] + marks:
                clients += pool.map(connect, range(mark - len(clients)))
                probe(clients, mark)
                time.sleep(args.settle)
                readings.append((mark, resident_kib(program.pid)))
                print(f"{mark:6d} clients: VmRSS {readings[-1][1]:8d} KiB", flush=True)
        kind = "plain TCP"
        if not args.plain:
            # s_client under the same configuration as the clients.
            kind = f"TLS ({negotiated_group(port)})"
        base_clients, base_kib = readings[0]
        for mark, kib in readings[1:]:
            per_client = (kib - base_kib) / (mark - base_clients)
            print(f"idle {kind}: {per_client:.2f} KiB per client from {base_clients} to {mark} "
                  f"clients ({kib - base_kib} KiB)")
    finally:
        for client in clients:
            client.close()
        if program is not None:
            stop(program, 30)
        if args.keep_log and os.path.exists(log_path):
            shutil.copyfile(log_path, args.keep_log)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
