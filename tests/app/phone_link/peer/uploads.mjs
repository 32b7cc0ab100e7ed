// A phone that uploads many files one after another over one kept-alive HTTP/1.1 connection
// (Node's https client, to 127.0.0.1 only, pinning the certificate's SHA-256), timing every
// request. Prints one JSON line: {"status" of the completion, "requests", "maxMs", "slowest"}
// or {"error"}.
//
// node uploads.mjs PORT PIN KEY FILES SIZE CHUNK
//   FILES files of SIZE bytes each, sent in chunks of CHUNK bytes, each body in 64 KiB writes.
import https from 'node:https';
import crypto from 'node:crypto';

const [port, pin, key, files, size, chunk] = process.argv.slice(2).map((a, i) => (i < 3 ? a : Number(a)));
const fail = (e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(0); };
setTimeout(() => fail('timeout'), 240000).unref();
const agent = new https.Agent({ rejectUnauthorized: false, checkServerIdentity: () => undefined,
                                keepAlive: true, maxSockets: 1 });
let checked = false;
const request = (method, path, headers, body) => new Promise((resolve, reject) => {
  const req = https.request({ host: '127.0.0.1', port, method, path, agent,
    headers: { authorization: `Bearer ${key}`, 'content-length': body ? body.length : 0, ...headers } });
  req.on('socket', (s) => {
    if (checked) return;
    checked = true;
    s.once('secureConnect', () => {
      const raw = s.getPeerCertificate(true).raw;
      if (crypto.createHash('sha256').update(raw).digest('hex') !== pin) fail('pin');
    });
  });
  req.on('response', (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
  });
  req.on('error', reject);
  // The last piece goes with the end of the request: a request that waits for the drain of its
  // last write before it ends never ends once the answer has come first (Node loses that drain),
  // and its kept-alive connection then waits for the server's idle limit.
  let at = 0;
  const next = () => {
    while (body && at < body.length) {
      const slice = body.subarray(at, Math.min(at + 65536, body.length));
      at += slice.length;
      if (at === body.length) return req.end(slice);
      if (!req.write(slice)) return req.once('drain', next);
    }
    req.end();
  };
  next();
});

const data = crypto.randomBytes(size);
const sha = crypto.createHash('sha256').update(data).digest('hex');
const list = Array.from({ length: files }, (_, i) => ({ name: `clip${i}.mp4`, size, sha256: sha }));
try {
  const made = await request('POST', '/v1/sessions', { 'content-type': 'application/json' },
                             Buffer.from(JSON.stringify({ title: 'Many', mode: 'walkaround', files: list })));
  if (made.status !== 200) fail(made.body);
  const id = JSON.parse(made.body).sessionId;
  let requests = 0, maxMs = 0, slowest = '';
  for (let i = 0; i < files; i++) {
    for (let start = 0; start < size; start += chunk) {
      const end = Math.min(start + chunk, size);
      const t0 = Date.now();
      const r = await request('PUT', `/v1/sessions/${id}/files/${i}`,
                              { 'content-range': `bytes ${start}-${end - 1}/${size}` }, data.subarray(start, end));
      const ms = Date.now() - t0;
      if (r.status !== 200) fail(`file ${i} at ${start}: ${r.status} ${r.body}`);
      ++requests;
      if (ms > maxMs) { maxMs = ms; slowest = `file ${i} at ${start}`; }
    }
  }
  const done = await request('POST', `/v1/sessions/${id}/complete`, {}, null);
  console.log(JSON.stringify({ status: done.status, requests, maxMs, slowest }));
} catch (e) {
  fail(e);
}
agent.destroy();
process.exit(0);
