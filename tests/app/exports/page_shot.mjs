// Opens a page in headless Chromium (network off) through the DevTools protocol on a pipe, waits
// until the page's body carries data-drawn="true" (or data-loaded="error"), and saves a
// screenshot of it.
//   node page_shot.mjs CHROMIUM PAGE_URL PROFILE_DIR OUT_PNG [DEADLINE_MS [play]]
// With "play" it then writes the page's buttons (label, title, disabled) to OUT_PNG.json, presses
// the play button, and saves a second screenshot two seconds later to OUT_PNG.played.png.
// With "turns" it drags the camera a quarter turn (225 pixels) three times, saving each picture
// once it stands still to OUT_PNG.turn-N.png, then presses play and saves a picture every two
// seconds to OUT_PNG.play-N.png (three of them); the camera the canvas exposes at each picture
// goes to OUT_PNG.cameras.json, the first picture's camera first.
// Exits 0 with the screenshot written, 2 when the page reported an error, 3 when the deadline
// passed first, 1 on any other failure.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

const [chromium, url, profile, out, deadlineArg, action] = process.argv.slice(2);
const deadline = Date.now() + Number(deadlineArg ?? 240000);

const browser = spawn(
  chromium,
  [
    "--headless",
    "--no-sandbox",
    "--disable-gpu-sandbox",
    "--use-angle=swiftshader",
    "--enable-unsafe-swiftshader",
    "--no-first-run",
    "--disable-extensions",
    "--proxy-server=127.0.0.1:9",
    "--host-resolver-rules=MAP * ~NOTFOUND",
    `--user-data-dir=${profile}`,
    "--window-size=640,480",
    "--remote-debugging-pipe",
    "about:blank",
  ],
  { stdio: ["ignore", "inherit", "inherit", "pipe", "pipe"] },
);
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 0;
const waiting = new Map();
let buffered = Buffer.alloc(0);
fromBrowser.on("data", (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
    const message = JSON.parse(buffered.subarray(0, end).toString("utf8"));
    buffered = buffered.subarray(end + 1);
    const w = waiting.get(message.id);
    if (!w) continue;
    waiting.delete(message.id);
    if (message.error) w.reject(new Error(JSON.stringify(message.error)));
    else w.resolve(message.result);
  }
});

function send(method, params = {}, sessionId) {
  const id = ++nextId;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    toBrowser.write(JSON.stringify(message) + "\0");
  });
}

const STATE =
  "!document.body ? '' : document.body.dataset.drawn === 'true' ? 'drawn' : document.body.dataset.loaded === 'error' ? 'error' : ''";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  await send("Page.enable", {}, sessionId);
  await send("Page.navigate", { url }, sessionId);
  for (;;) {
    const { result } = await send(
      "Runtime.evaluate",
      { expression: STATE, returnByValue: true },
      sessionId,
    );
    if (result.value === "drawn") break;
    if (result.value === "error") return 2;
    if (Date.now() > deadline) return 3;
    await sleep(100);
  }
  const shot = async (file) => {
    const { data } = await send("Page.captureScreenshot", { format: "png" }, sessionId);
    writeFileSync(file, Buffer.from(data, "base64"));
  };
  await shot(out);
  const evaluate = async (expression) =>
    (await send("Runtime.evaluate", { expression, returnByValue: true }, sessionId)).result.value;
  if (action === "turns") return turns(shot, evaluate, sessionId);
  if (action !== "play") return 0;
  const buttons = await evaluate(
    "JSON.stringify(Array.from(document.querySelectorAll('nav button')).map((b) => ({ id: b.id, text: b.textContent, title: b.title, disabled: b.disabled })))",
  );
  writeFileSync(`${out}.json`, buttons);
  await evaluate("document.getElementById('play').click()");
  await sleep(2000);
  await shot(`${out}.played.png`);
  return 0;
}

async function turns(shot, evaluate, sessionId) {
  const cameras = [];
  const camera = async () =>
    cameras.push(
      await evaluate(
        "(() => { const d = document.getElementById('scene').dataset; return { eye: d.cameraEye, target: d.cameraTarget, up: d.cameraUp }; })()",
      ),
    );
  const picture = async () => (await send("Page.captureScreenshot", { format: "png" }, sessionId)).data;
  await camera();
  for (let n = 1; n <= 3; n++) {
    const before = await picture();
    const mouse = (type, x, buttons) =>
      send("Input.dispatchMouseEvent", { type, x, y: 240, button: "left", buttons, clickCount: 1 }, sessionId);
    await mouse("mousePressed", 200, 1);
    await mouse("mouseMoved", 425, 1);
    await mouse("mouseReleased", 425, 0);
    // The turned picture, once two looks a quarter of a second apart see the same.
    let last = before;
    for (;;) {
      if (Date.now() > deadline) return 3;
      await sleep(250);
      const now = await picture();
      if (now !== before && now === last) break;
      last = now;
    }
    writeFileSync(`${out}.turn-${n}.png`, Buffer.from(last, "base64"));
    await camera();
  }
  await evaluate("document.getElementById('play').click()");
  for (let n = 1; n <= 3; n++) {
    await sleep(2000);
    await shot(`${out}.play-${n}.png`);
    await camera();
  }
  writeFileSync(`${out}.cameras.json`, JSON.stringify(cameras));
  return 0;
}

// Never outlive the deadline by much, whatever the browser does.
setTimeout(() => {
  browser.kill("SIGKILL");
  process.exit(3);
}, deadline - Date.now() + 10000).unref();

let code = 1;
try {
  code = await main();
} catch (e) {
  console.error(String(e));
}
browser.kill("SIGKILL");
process.exit(code);
