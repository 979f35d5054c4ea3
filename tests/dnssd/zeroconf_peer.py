"""A second mDNS implementation beside ours, on 127.0.0.1 of the test's
network namespace.

  zeroconf_peer.py show NAME      prints the address, port and TXT strings
                                  of instance NAME of _tessora._udp
  zeroconf_peer.py publish NAME PORT KEY=VALUE...
                                  registers an instance until SIGTERM
"""
import signal
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_tessora._udp.local."


def txt_strings(raw):
    out, at = [], 0
    while at < len(raw):
        n = raw[at]
        out.append(raw[at + 1:at + 1 + n].decode("utf-8", "replace"))
        at += 1 + n
    return out


def main():
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    try:
        if sys.argv[1] == "show":
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                info = zc.get_service_info(TYPE, sys.argv[2] + "." + TYPE, timeout=1000)
                if info:
                    print(" ".join(info.parsed_addresses()), info.port)
                    for s in txt_strings(info.text):
                        print("txt", s)
                    return 0
            return 1
        name, port = sys.argv[2], int(sys.argv[3])
        props = dict(kv.split("=", 1) for kv in sys.argv[4:])
        info = ServiceInfo(TYPE, name + "." + TYPE, addresses=[socket.inet_aton("127.0.0.1")], port=port,
                           properties=props, server="zeroconf-peer.local.")
        zc.register_service(info)
        print("registered", flush=True)
        signal.sigwait([signal.SIGTERM, signal.SIGINT])
        zc.unregister_service(info)
        return 0
    finally:
        zc.close()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
    sys.exit(main())
