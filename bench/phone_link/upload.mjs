// The phone side of the upload benchmark: one HTTP/2 session over TLS to 127.0.0.1 (pinning the
// certificate), a capture of one file announced, sent in 16 MiB chunks, completed. Prints
// {"sendSeconds", "completeSeconds"}.
// node upload.mjs PORT PIN KEY FILE SHA256
import fs from 'node:fs';
import http2 from 'node:http2';
import crypto from 'node:crypto';

const [port, pin, key, file, sha] = process.argv.slice(2);
const size = fs.statSync(file).size;
const session = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false, checkServerIdentity: () => undefined });
session.on('error', (e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(1); });
session.socket.on('secureConnect', () => {
  const raw = session.socket.getPeerCertificate(true).raw;
  if (crypto.createHash('sha256').update(raw).digest('hex') !== pin) { console.log('{"error":"pin"}'); process.exit(1); }
});
const request = (headers, body) => new Promise((resolve, reject) => {
  const req = session.request({ authorization: `Bearer ${key}`, ...headers });
  const chunks = [];
  let status = 0;
  req.on('response', (h) => { status = h[':status']; });
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
  req.on('error', reject);
  if (body) req.end(body); else req.end();
});
const chunk = 16 * 1024 * 1024;
const fd = fs.openSync(file, 'r');
const buf = Buffer.alloc(chunk);
const announced = await request({ ':method': 'POST', ':path': '/v1/sessions', 'content-type': 'application/json' },
  JSON.stringify({ title: 'bench', mode: 'walkaround', files: [{ name: 'big.mp4', size, sha256: sha }] }));
const id = JSON.parse(announced.body).sessionId;
const t0 = process.hrtime.bigint();
for (let start = 0; start < size; start += chunk) {
  const n = fs.readSync(fd, buf, 0, Math.min(chunk, size - start), start);
  const r = await request({ ':method': 'PUT', ':path': `/v1/sessions/${id}/files/0`,
    'content-range': `bytes ${start}-${start + n - 1}/${size}`, 'content-length': String(n) }, buf.subarray(0, n));
  if (r.status !== 200) { console.log(JSON.stringify({ error: r.body })); process.exit(1); }
}
const t1 = process.hrtime.bigint();
const done = await request({ ':method': 'POST', ':path': `/v1/sessions/${id}/complete` });
const t2 = process.hrtime.bigint();
session.close();
console.log(JSON.stringify({ status: done.status, sendSeconds: Number(t1 - t0) / 1e9, completeSeconds: Number(t2 - t1) / 1e9 }));
