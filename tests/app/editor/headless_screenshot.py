#!/usr/bin/python3
# Test helper: opens an address in headless Chromium, waits (real time, up to a minute) until the
# page's body says "loaded" and its canvas shows the model's colour, then saves a screenshot.
# Driven over the DevTools pipe, so no port is opened. Usage: CHROMIUM PROFILE SHOT URL
import base64, fcntl, json, os, sys, time

chromium, profile, shot, url = sys.argv[1:5]
to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()
pid = os.fork()
if pid == 0:
    a = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
    b = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
    os.dup2(a, 3)
    os.dup2(b, 4)
    os.execv(chromium, [chromium, "--headless", "--no-sandbox", "--disable-gpu-sandbox",
                        "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--no-first-run",
                        "--disable-extensions", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                        "--user-data-dir=" + profile, "--window-size=800,600",
                        "--remote-debugging-pipe", "about:blank"])
os.close(to_browser_r)
os.close(from_browser_w)
buffered = b""
next_id = 0

def call(method, params=None, session=None):
    global buffered, next_id
    next_id += 1
    message = {"id": next_id, "method": method, "params": params or {}}
    if session:
        message["sessionId"] = session
    os.write(to_browser_w, json.dumps(message).encode() + b"\0")
    while True:
        while b"\0" not in buffered:
            chunk = os.read(from_browser_r, 1 << 20)
            if not chunk:
                raise SystemExit("the browser closed the pipe")
            buffered += chunk
        raw, buffered = buffered.split(b"\0", 1)
        answer = json.loads(raw)
        if answer.get("id") == next_id:
            if "error" in answer:
                raise SystemExit(f"{method}: {answer['error']}")
            return answer["result"]

READY = """(() => {
  if (document.body.dataset.loaded !== "true") return false;
  const t = document.createElement("canvas"); t.width = 80; t.height = 60;
  const g = t.getContext("2d"); g.drawImage(document.getElementById("scene"), 0, 0, 80, 60);
  const d = g.getImageData(0, 0, 80, 60).data; let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 2] < 120) n++;
  return n > 50;
})()"""

try:
    target = call("Target.createTarget", {"url": url})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        value = call("Runtime.evaluate", {"expression": READY, "returnByValue": True}, session)
        if value.get("result", {}).get("value") is True:
            break
        time.sleep(0.2)
    data = call("Page.captureScreenshot", {"format": "png"}, session)["data"]
    with open(shot, "wb") as f:
        f.write(base64.b64decode(data))
finally:
    try:
        call("Browser.close")
    except BaseException:
        pass
    os.waitpid(pid, 0)
