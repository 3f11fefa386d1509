#!/usr/bin/env python3
# Stands in for the helper in bench/client_cpu.sh: reads and ignores the client's commands and
# writes one captured connected status a second; with QELMOR_STANDIN_MOVING=1 its counters move
# as on a used tunnel.
import json
import os
import sys
import threading
import time

status = json.load(open(os.environ["QELMOR_STANDIN_STATUS"]))


def drain():
    # The client closing our input means it is gone.
    for _ in sys.stdin:
        pass
    os._exit(0)


threading.Thread(target=drain, daemon=True).start()
wg = status["wg"]
moving = os.environ.get("QELMOR_STANDIN_MOVING") == "1"
try:
    while True:
        if moving:
            wg["rx"] += 52000
            wg["tx"] += 7000
            wg["probeReplies"] += 1
            wg["probeRttMs"] = 20 + wg["probeReplies"] % 7
            wg["handshakeAgeSec"] = (wg["handshakeAgeSec"] + 1) % 120
        sys.stdout.write(json.dumps(status, separators=(",", ":")) + "\n")
        sys.stdout.flush()
        time.sleep(1)
except BrokenPipeError:
    pass
