// A phone that runs a whole scenario over one HTTP/2 connection (Node's http2 client, to
// 127.0.0.1 only, pinning the certificate's SHA-256). Prints one JSON line per step.
//
// node session.mjs SCENARIO PORT PIN KEY [args]
//   capture N        announce N small files, send each (eight at a time), complete:
//                    {"announce", "sent", "complete", "body", "ms": each step's milliseconds}
//   wedge            announce one 1 MiB file, send 64 KiB of its only chunk and keep the rest,
//                    then ask for the completion on the same connection, send the chunk again
//                    on it and over HTTP/1.1: {"complete", "body", "put", "putBody", "h1",
//                    "h1Body"},
//                    then, once the server ends the connection: {"closed": true}
//   headers N SIZE   GET /v1/hello with one SIZE-byte header repeated N times (one table entry
//                    referenced N times): {"status"} or {"reset"}, then a plain hello: {"status"}
import http2 from 'node:http2';
import https from 'node:https';
import crypto from 'node:crypto';

const [scenario, port, pin, key, ...args] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
setTimeout(() => { out({ error: 'timeout' }); process.exit(0); }, 120000).unref();

const session = http2.connect(`https://127.0.0.1:${port}`, {
  rejectUnauthorized: false,
  checkServerIdentity: () => undefined,
  maxSendHeaderBlockLength: 1 << 24,
  maxHeaderListPairs: 1 << 20,
});
session.on('error', () => {});
session.socket.on('secureConnect', () => {
  const raw = session.socket.getPeerCertificate(true).raw;
  if (crypto.createHash('sha256').update(raw).digest('hex') !== pin) {
    out({ error: 'certificate fingerprint mismatch' });
    process.exit(0);
  }
});
const auth = { authorization: 'Bearer ' + key };

// One request: resolves {status, body} or {reset: code}.
function request(headers, body, { end = true } = {}) {
  return new Promise((resolve) => {
    const req = session.request(headers);
    let status = 0;
    const chunks = [];
    req.on('response', (h) => { status = h[':status']; });
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
    req.on('error', () => resolve(status ? { status, body: Buffer.concat(chunks).toString() }
                                         : { reset: req.rstCode ?? -1 }));
    req.on('close', () => { if (!status) resolve({ reset: req.rstCode }); });
    if (body) req.write(body);
    if (end) req.end();
  });
}

const json = (method, path, value) =>
  request({ ':method': method, ':path': path, 'content-type': 'application/json', ...auth },
          Buffer.from(JSON.stringify(value)));

const fileBytes = (i) => Buffer.from(`file ${i} of the capture\n`);
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function capture(n) {
  const files = [];
  for (let i = 0; i < n; i++) {
    const b = fileBytes(i);
    files.push({ name: `IMG_${String(i).padStart(4, '0')}.jpg`, size: b.length, sha256: sha(b) });
  }
  const t0 = Date.now();
  const created = await json('POST', '/v1/sessions', { title: 'Many', mode: 'walkaround', files });
  if (created.status !== 200) return out({ announce: created.status, body: created.body });
  const id = JSON.parse(created.body).sessionId;
  let next = 0, sent = 0;
  const worker = async () => {
    while (next < n) {
      const i = next++;
      const b = fileBytes(i);
      const r = await request({ ':method': 'PUT', ':path': `/v1/sessions/${id}/files/${i}`,
                                'content-range': `bytes 0-${b.length - 1}/${b.length}`,
                                'content-length': String(b.length), ...auth }, b);
      if (r.status === 200) sent++;
    }
  };
  const t1 = Date.now();
  await Promise.all(Array.from({ length: 8 }, worker));
  const t2 = Date.now();
  const done = await request({ ':method': 'POST', ':path': `/v1/sessions/${id}/complete`, ...auth });
  const ms = { announce: t1 - t0, send: t2 - t1, complete: Date.now() - t2 };
  out({ announce: 200, id, sent, complete: done.status, body: done.body, ms });
}

async function wedge() {
  const size = 1 << 20;
  const b = Buffer.alloc(size, 7);
  const created = await json('POST', '/v1/sessions', {
    title: 'Wedge', mode: 'walkaround', files: [{ name: 'a.mov', size, sha256: sha(b) }] });
  if (created.status !== 200) return out({ announce: created.status, body: created.body });
  const id = JSON.parse(created.body).sessionId;
  session.on('close', () => { out({ closed: true }); process.exit(0); });
  request({ ':method': 'PUT', ':path': `/v1/sessions/${id}/files/0`,
            'content-range': `bytes 0-${size - 1}/${size}`, 'content-length': String(size), ...auth },
          b.subarray(0, 64 * 1024), { end: false });
  await new Promise((r) => setTimeout(r, 300));
  const answered = (p) => Promise.race([
    p, new Promise((r) => setTimeout(() => r({ status: 0, body: 'no answer' }), 5000))]);
  const done = await answered(
    request({ ':method': 'POST', ':path': `/v1/sessions/${id}/complete`, ...auth }));
  // The same chunk again, as a phone that gave up waiting resends it: on this connection and
  // over HTTP/1.1 on another.
  const range = { 'content-range': `bytes 0-${size - 1}/${size}`, 'content-length': String(size) };
  const again = await answered(
    request({ ':method': 'PUT', ':path': `/v1/sessions/${id}/files/0`, ...range, ...auth }, b));
  const h1 = await answered(new Promise((resolve) => {
    const req = https.request({ host: '127.0.0.1', port, method: 'PUT', agent: false,
                                path: `/v1/sessions/${id}/files/0`, headers: { ...range, ...auth },
                                rejectUnauthorized: false, checkServerIdentity: () => undefined });
    let answer = null;
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(answer = { status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', () => resolve(answer ?? { status: 0, body: 'error' }));
    req.end(b);
  }));
  out({ id, complete: done.status, body: done.body, put: again.status, putBody: again.body,
        h1: h1.status, h1Body: h1.body });
}

async function headers(n, size) {
  const big = 'v'.repeat(size);
  const first = await request({ ':method': 'GET', ':path': '/v1/hello', ...auth,
                                'x-pad': Array(n).fill(big) });
  out(first);
  const plain = await request({ ':method': 'GET', ':path': '/v1/hello', ...auth });
  out(plain);
}

if (scenario === 'capture') await capture(Number(args[0]));
else if (scenario === 'wedge') await wedge();
else if (scenario === 'headers') await headers(Number(args[0]), Number(args[1]));
if (scenario !== 'wedge') { session.close(); process.exit(0); }
