#!/usr/bin/python3
# Test helper: opens an address in headless Chromium, waits (real time, up to five minutes) until the
# page's body says "loaded" and its canvas shows the model's colour, then saves a screenshot.
# Driven over the DevTools pipe, so no port is opened. With EDITS, it then selects everything with
# a rectangle over the canvas, deletes it, and writes the page's counts line before and after
# into that file; then undoes the deletion and saves, the download landing beside that file.
# A renderer that dies on the way (a loaded test machine's out-of-memory killer picks Chromium's
# renderers first) is reloaded and the whole sequence starts again, at most twice; every other
# protocol error ends the run. Usage: CHROMIUM PROFILE SHOT URL [EDITS]
import base64, fcntl, json, os, select, sys, time

chromium, profile, shot, url = sys.argv[1:5]
edits = sys.argv[5] if len(sys.argv) > 5 else None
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
                        "--user-data-dir=" + profile, "--window-size=800,600", "--lang=en-US",
                        "--remote-debugging-pipe", "about:blank"])
os.close(to_browser_r)
os.close(from_browser_w)
buffered = b""
next_id = 0


class Crashed(Exception):
    """The page's renderer went away."""


def call(method, params=None, session=None, limit=120, crashed_already=False):
    global buffered, next_id
    next_id += 1
    message = {"id": next_id, "method": method, "params": params or {}}
    if session:
        message["sessionId"] = session
    os.write(to_browser_w, json.dumps(message).encode() + b"\0")
    until = time.monotonic() + limit
    while True:
        while b"\0" not in buffered:
            left = until - time.monotonic()
            if left <= 0 or not select.select([from_browser_r], [], [], left)[0]:
                raise Crashed(f"{method}: no answer within {limit} s")
            chunk = os.read(from_browser_r, 1 << 20)
            if not chunk:
                raise SystemExit("the browser closed the pipe")
            buffered += chunk
        raw, buffered = buffered.split(b"\0", 1)
        answer = json.loads(raw)
        if (answer.get("method") == "Inspector.targetCrashed" and session and not crashed_already
                and answer.get("sessionId") == session):
            raise Crashed(answer["method"])
        if answer.get("id") == next_id:
            if "error" in answer:
                text = json.dumps(answer["error"])
                if "crash" in text.lower() or "target closed" in text.lower():
                    raise Crashed(f"{method}: {text}")
                raise SystemExit(f"{method}: {text}")
            return answer["result"]

READY = """(() => {
  if (!document.body || document.body.dataset.loaded !== "true") return false;
  const t = document.createElement("canvas"); t.width = 80; t.height = 60;
  const g = t.getContext("2d"); g.drawImage(document.getElementById("scene"), 0, 0, 80, 60);
  const d = g.getImageData(0, 0, 80, 60).data; let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 2] < 120) n++;
  return n > 96;
})()"""


def evaluate(expression, session):
    return call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)


def run(session):
    deadline = time.monotonic() + 300  # generous: software GL on a loaded machine
    while time.monotonic() < deadline:
        if evaluate(READY, session).get("result", {}).get("value") is True:
            break
        time.sleep(0.2)
    print("ready", time.monotonic() - t0, file=sys.stderr)
    data = call("Page.captureScreenshot", {"format": "png"}, session)["data"]
    with open(shot, "wb") as f:
        f.write(base64.b64decode(data))
    if not edits:
        return
    counts = "document.getElementById('counts').textContent"
    before = evaluate(counts, session)
    evaluate("document.getElementById('tool-select').click()", session)
    # From the empty lower right corner (on the canvas) to the top left of the page.
    w, h = (v - 4 for v in evaluate("[innerWidth, innerHeight]", session)["result"]["value"])
    for kind, x, y in (("mouseMoved", w, h), ("mousePressed", w, h), ("mouseMoved", w // 2, h // 2),
                       ("mouseMoved", 1, 1), ("mouseReleased", 1, 1)):
        call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                          "buttons": 0 if kind == "mouseReleased" else 1,
                                          "clickCount": 1}, session)
    selected = evaluate(counts, session)
    evaluate("document.getElementById('delete').click()", session)
    after = evaluate(counts, session)
    with open(edits, "w") as f:
        for r in (before, selected, after):
            f.write(r["result"]["value"] + "\n")
    print("edited", time.monotonic() - t0, file=sys.stderr)
    # Undo, then save: the browser downloads the edited model beside EDITS.
    folder = os.path.dirname(os.path.abspath(edits))
    call("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
    evaluate("document.getElementById('undo').click(); document.getElementById('save').click()", session)
    deadline = time.monotonic() + 300  # generous: software GL on a loaded machine
    while time.monotonic() < deadline and not any(n.endswith("-edited.ply") for n in os.listdir(folder)):
        evaluate("1", session)  # a renderer that died while saving is noticed here
        time.sleep(0.2)


try:
    t0 = time.monotonic()
    target = call("Target.createTarget", {"url": url})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    call("Inspector.enable", {}, session)
    for attempt in range(3):
        try:
            run(session)
            break
        except Crashed as e:
            if attempt == 2:
                raise SystemExit(f"the page's renderer died three times: {e}")
            print("renderer died, reloading:", e, file=sys.stderr)
            # The editor's address (the one-time address has been followed) opens the model
            # again, in a session of its own (which is told at once that the page had crashed).
            page = call("Target.getTargetInfo", {"targetId": target})["targetInfo"]["url"]
            session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            call("Inspector.enable", {}, session, crashed_already=True)
            call("Page.navigate", {"url": page}, session, crashed_already=True)
finally:
    try:
        call("Browser.close", limit=10)
    except BaseException:
        pass
    os.waitpid(pid, 0)
print("end", time.monotonic() - t0, file=sys.stderr)
