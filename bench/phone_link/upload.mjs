// The phone side of the upload benchmark: one connection over TLS to 127.0.0.1 (pinning the
// certificate), HTTP/2 (h2) or HTTP/1.1 with keep-alive (h1); a capture of one file announced,
// sent in 16 MiB chunks (the next one read while the current one is sent), completed. Prints
// {"status", "sendSeconds", "completeSeconds"}.
// node upload.mjs PROTO PORT PIN KEY FILE SHA256
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import crypto from 'node:crypto';

const [proto, port, pin, key, file, sha] = process.argv.slice(2);
const size = fs.statSync(file).size;
const fail = (e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(1); };
const pinned = (socket) => {
  const raw = socket.getPeerCertificate(true).raw;
  if (crypto.createHash('sha256').update(raw).digest('hex') !== pin) fail('pin');
};
const tls = { rejectUnauthorized: false, checkServerIdentity: () => undefined };

// The body in 1 MiB writes, each after the last has drained, the way a file is streamed: one
// write of a whole chunk is encrypted in large runs before their first byte leaves. The last
// piece goes with the end of the request: Node loses the drain of a last write once the answer
// has come first, and a request that waited for it before ending would never end (its kept-alive
// connection then waits for the server's idle limit, 60 s).
const writeBody = (req, body) => {
  const piece = 1 << 20;
  let at = 0;
  const next = () => {
    while (body && at < body.length) {
      const slice = body.subarray(at, Math.min(at + piece, body.length));
      at += slice.length;
      if (at === body.length) return req.end(slice);
      if (!req.write(slice)) return req.once('drain', next);
    }
    req.end();
  };
  next();
};

let request, close;
if (proto === 'h2') {
  const session = http2.connect(`https://127.0.0.1:${port}`, tls);
  session.on('error', fail);
  session.socket.on('secureConnect', () => pinned(session.socket));
  request = (headers, body) => new Promise((resolve, reject) => {
    const req = session.request({ authorization: `Bearer ${key}`, ...headers });
    const chunks = [];
    let status = 0;
    req.on('response', (h) => { status = h[':status']; });
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
    req.on('error', reject);
    writeBody(req, body);
  });
  close = () => session.close();
} else {
  const agent = new https.Agent({ ...tls, keepAlive: true, maxSockets: 1 });
  let checked = false;
  request = (headers, body) => new Promise((resolve, reject) => {
    const { ':method': method, ':path': path, ...rest } = headers;
    const req = https.request({ host: '127.0.0.1', port, method, path, agent,
      headers: { authorization: `Bearer ${key}`, 'content-length': body ? body.length : 0, ...rest } });
    req.on('socket', (s) => {
      // The first request opens the one kept-alive connection.
      if (checked) return;
      checked = true;
      s.once('secureConnect', () => pinned(s));
    });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    writeBody(req, body);
  });
  close = () => agent.destroy();
}

const chunk = 16 * 1024 * 1024;
const fd = fs.openSync(file, 'r');
// Two buffers: the next chunk is read from the file while the current one is in flight, as a
// file is streamed, so that the connection does not wait for the read between chunks.
const buffers = [Buffer.alloc(chunk), Buffer.alloc(chunk)];
const readChunk = (i, start) => new Promise((resolve, reject) => {
  fs.read(fd, buffers[i], 0, Math.min(chunk, size - start), start, (e, n) => (e ? reject(e) : resolve(n)));
});
const announced = await request({ ':method': 'POST', ':path': '/v1/sessions', 'content-type': 'application/json' },
  Buffer.from(JSON.stringify({ title: 'bench', mode: 'walkaround', files: [{ name: 'big.mp4', size, sha256: sha }] })));
if (announced.status !== 200) fail(announced.body);
const id = JSON.parse(announced.body).sessionId;
const t0 = process.hrtime.bigint();
let next = readChunk(0, 0);
for (let start = 0, i = 0; start < size; start += chunk, i ^= 1) {
  const n = await next;
  if (start + chunk < size) next = readChunk(i ^ 1, start + chunk);
  const r = await request({ ':method': 'PUT', ':path': `/v1/sessions/${id}/files/0`,
    'content-range': `bytes ${start}-${start + n - 1}/${size}`, 'content-length': String(n) }, buffers[i].subarray(0, n));
  if (r.status !== 200) fail(r.body);
}
const t1 = process.hrtime.bigint();
const done = await request({ ':method': 'POST', ':path': `/v1/sessions/${id}/complete` });
const t2 = process.hrtime.bigint();
close();
console.log(JSON.stringify({ status: done.status, sendSeconds: Number(t1 - t0) / 1e9, completeSeconds: Number(t2 - t1) / 1e9 }));
// A kept-alive socket the agent missed would hold the process until the server's idle time-out.
process.exit(0);
