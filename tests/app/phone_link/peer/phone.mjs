// The phone in the phone-link tests: one request over HTTP/2 (Node's http2 client, which sends
// the connection preface without an agreed ALPN protocol) or HTTP/1.1 (https), to 127.0.0.1
// only, pinning the server certificate's SHA-256 from the pairing QR payload. Prints one JSON
// line: {"status", "body", "sent"} or {"error"}.
//
// node phone.mjs PROTO PORT PIN METHOD PATH [options]
//   --header NAME:VALUE     (repeatable; a repeated name is sent as several fields)
//   --json TEXT             body text with Content-Type application/json
//   --file PATH --offset N --length N   body bytes from a file
//   --zeros N               N zero bytes as the body
//   --drop-after N          send N bytes of the body, then destroy the connection
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import crypto from 'node:crypto';

const [proto, port, pin, method, path, ...rest] = process.argv.slice(2);
const headers = {};
let body = null;
let dropAfter = -1;
let file = null, offset = 0, length = 0;
for (let i = 0; i < rest.length; i++) {
  const a = rest[i];
  if (a === '--header') {
    const v = rest[++i];
    const c = v.indexOf(':');
    const name = v.slice(0, c).toLowerCase();
    // A repeated name is sent as that many fields.
    headers[name] = name in headers ? [].concat(headers[name], v.slice(c + 1)) : v.slice(c + 1);
  } else if (a === '--json') {
    body = Buffer.from(rest[++i]);
    headers['content-type'] ??= 'application/json';
  } else if (a === '--file') file = rest[++i];
  else if (a === '--offset') offset = Number(rest[++i]);
  else if (a === '--length') length = Number(rest[++i]);
  else if (a === '--zeros') body = Buffer.alloc(Number(rest[++i]));
  else if (a === '--drop-after') dropAfter = Number(rest[++i]);
}
if (file) {
  const fd = fs.openSync(file, 'r');
  body = Buffer.alloc(length);
  fs.readSync(fd, body, 0, length, offset);
  fs.closeSync(fd);
}
if (body && dropAfter < 0) headers['content-length'] = String(body.length);

const done = (o) => {
  process.stdout.write(JSON.stringify(o) + '\n');
  process.exit(0);
};
const pinned = (socket) => {
  const cert = socket.getPeerCertificate(true);
  const sha = crypto.createHash('sha256').update(cert.raw).digest('hex');
  if (sha !== pin) done({ error: 'certificate fingerprint mismatch: ' + sha });
};
const tls = { rejectUnauthorized: false, checkServerIdentity: () => undefined };
let sent = 0;

function send(stream, destroy) {
  if (!body) return stream.end();
  const total = dropAfter >= 0 ? Math.min(dropAfter, body.length) : body.length;
  const step = 64 * 1024;
  const pump = () => {
    while (sent < total) {
      const n = Math.min(step, total - sent);
      const piece = body.subarray(sent, sent + n);
      sent += n;
      // The last piece ends the request: Node loses the drain of a last write once the answer
      // came first, and a request waiting for it would never end.
      if (sent === body.length && dropAfter < 0) return stream.end(piece);
      if (!stream.write(piece)) return stream.once('drain', pump);
    }
    if (dropAfter >= 0) setTimeout(() => { destroy(); done({ dropped: true, sent }); }, 200);
    else stream.end();
  };
  pump();
}

setTimeout(() => done({ error: 'timeout', sent }), 60000).unref();
if (proto === 'h2') {
  const session = http2.connect(`https://127.0.0.1:${port}`, tls);
  session.on('error', (e) => done({ error: String(e), sent }));
  session.socket.on('secureConnect', () => pinned(session.socket));
  const req = session.request({ ':method': method, ':path': path, ...headers });
  const chunks = [];
  let status = 0;
  req.on('response', (h) => { status = h[':status']; });
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => { session.close(); done({ status, body: Buffer.concat(chunks).toString(), sent }); });
  req.on('error', (e) => { if (status) done({ status, body: Buffer.concat(chunks).toString(), sent }); else done({ error: String(e), sent }); });
  send(req, () => session.destroy());
} else {
  const req = https.request({ host: '127.0.0.1', port, method, path, headers, agent: false, ...tls });
  req.on('socket', (s) => s.on('secureConnect', () => pinned(s)));
  let answer = null;
  req.on('response', (res) => {
    const chunks = [];
    answer = { status: res.statusCode, body: '' };
    res.on('data', (c) => { chunks.push(c); answer.body = Buffer.concat(chunks).toString(); });
    res.on('end', () => done({ ...answer, sent }));
  });
  // A refused body may end in a reset after the answer came: the answer is what counts.
  req.on('error', (e) => done(answer ? { ...answer, sent } : { error: String(e), sent }));
  send(req, () => req.destroy());
}
