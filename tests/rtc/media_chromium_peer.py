#!/usr/bin/python3
"""Answering headless Chromium peer for the Opus interoperability test.

Usage: media_chromium_peer.py client|server (Chromium's DTLS role)
Serves a page on loopback and starts Chromium on it. The page answers the offer, sends
its fake microphone on the section the offer receives and plays what it receives. As
DTLS client Chromium offers AEAD_AES_128_GCM; as server (its answer says
"a=setup:passive") it picks AES128_CM_HMAC_SHA1_80. Protocol on stdin/stdout, one JSON
object per line:
  in:  {"type": "offer", "sdp": ...}   out: {"type": "answer", "sdp": ...}
  in:  {"type": "stats"}               out: {"type": "stats", ...}
  in:  {"type": "stop"}                out: {"type": "stats", ...}, then exit.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PAGE = r"""<!doctype html><html><body><script>
async function post(path, body) { await fetch(path, {method: 'POST', body}); }
async function main() {
  const pc = new RTCPeerConnection();
  pc.ontrack = e => {
    const audio = document.createElement('audio');
    audio.autoplay = true;
    audio.srcObject = new MediaStream([e.track]);
    document.body.appendChild(audio);
  };
  let offer = '';
  while (!offer) {
    offer = await (await fetch('/offer')).text();
    if (!offer) await new Promise(r => setTimeout(r, 100));
  }
  await pc.setRemoteDescription({type: 'offer', sdp: offer});
  const stream = await navigator.mediaDevices.getUserMedia({audio: true});
  for (const t of pc.getTransceivers()) {
    if (t.mid === 'playback') {
      await t.sender.replaceTrack(stream.getAudioTracks()[0]);
      t.direction = 'sendonly';
    } else {
      t.direction = 'recvonly';
    }
  }
  const answer = await pc.createAnswer();
  await pc.setLocalDescription({type: 'answer',
                                sdp: answer.sdp.replace(/a=setup:active/g, SETUP)});
  while (pc.iceGatheringState !== 'complete') await new Promise(r => setTimeout(r, 50));
  await post('/answer', pc.localDescription.sdp);
  setInterval(async () => {
    const report = {inboundPackets: 0, samplesDecoded: 0, remoteInbound: false, rttMeasurements: 0,
                    remoteOutbound: false, srtpCipher: '', dtlsRole: ''};
    (await pc.getStats()).forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        report.inboundPackets += s.packetsReceived || 0;
        report.samplesDecoded += (s.totalSamplesReceived || 0) - (s.concealedSamples || 0);
      }
      if (s.type === 'remote-inbound-rtp') {
        report.remoteInbound = true;
        report.rttMeasurements += s.roundTripTimeMeasurements || 0;
      }
      if (s.type === 'remote-outbound-rtp') report.remoteOutbound = true;
      if (s.type === 'transport') {
        report.srtpCipher = s.srtpCipher || '';
        report.dtlsRole = s.dtlsRole || '';
      }
    });
    await post('/stats', JSON.stringify(report));
  }, 300);
}
main().catch(e => post('/error', String(e)));
</script></body></html>"""

ROLE = sys.argv[1] if len(sys.argv) > 1 else "client"
SETUP = "a=setup:passive" if ROLE == "server" else "a=setup:active"
state = {"offer": "", "stats": None, "statsSerial": 0}
lock = threading.Condition()


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, kind="text/plain"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/offer":
            with lock:
                self.reply(state["offer"])
        else:
            self.reply(PAGE.replace("SETUP", json.dumps(SETUP)), "text/html")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        if self.path == "/answer":
            emit({"type": "answer", "sdp": body})
        elif self.path == "/stats":
            with lock:
                state["stats"] = json.loads(body)
                state["statsSerial"] += 1
                lock.notify_all()
        elif self.path == "/error":
            sys.stderr.write("page error: %s\n" % body)
        self.reply("")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
profile = tempfile.mkdtemp()
browser = subprocess.Popen(
    ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
     "--no-first-run", "--disable-background-networking", "--disable-component-update",
     "--disable-sync", "--user-data-dir=" + profile, "--use-fake-ui-for-media-stream",
     "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required",
     "--disable-features=WebRtcHideLocalIpsWithMdns",
     "http://127.0.0.1:%d/" % server.server_address[1]],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for line in sys.stdin:
        message = json.loads(line)
        if message["type"] == "offer":
            with lock:
                state["offer"] = message["sdp"]
        elif message["type"] in ("stats", "stop"):
            with lock:
                serial = state["statsSerial"]
                lock.wait_for(lambda: state["statsSerial"] > serial, timeout=3)
                report = dict(state["stats"] or {})
            report["type"] = "stats"
            emit(report)
            if message["type"] == "stop":
                break
finally:
    browser.terminate()
    try:
        browser.wait(timeout=5)
    except subprocess.TimeoutExpired:
        browser.kill()
    server.shutdown()
    shutil.rmtree(profile, ignore_errors=True)
