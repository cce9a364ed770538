// A stand-in push service for the Web Push tests: it decrypts every message with the
// subscription's private key and auth secret (http_ece), verifies the VAPID token against the
// key the request names (jose), records what it got as one JSON line, and answers as scripted.
//
//   node push_endpoint.mjs SCRIPT.json RECORD.jsonl
//
// SCRIPT.json: {"/path": {"private_key": b64url, "auth": b64url, "status": 201, "body": "",
// "hang": false, "reason": "Gone"}, ...}; a "reason" given (also "") replaces the status line's
// standard reason phrase, "" as an HTTP/2 answer has none. It listens on 127.0.0.1 and prints its port on the first line.
import fs from 'node:fs';
import http from 'node:http';
import crypto from 'node:crypto';
import ece from 'http_ece';
import * as jose from 'jose';

const [scriptPath, recordPath] = process.argv.slice(2);
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const b64 = (s) => Buffer.from(s, 'base64url');

async function verifyVapid(header, origin) {
  const m = /^vapid t=([^,\s]+),\s*k=([A-Za-z0-9_-]+)$/.exec(header || '');
  if (!m) throw new Error(`bad authorization header ${JSON.stringify(header)}`);
  const point = b64(m[2]);
  if (point.length !== 65 || point[0] !== 4) throw new Error('bad vapid public key');
  const key = await jose.importJWK({
    kty: 'EC', crv: 'P-256',
    x: point.subarray(1, 33).toString('base64url'),
    y: point.subarray(33).toString('base64url'),
  }, 'ES256');
  const { payload, protectedHeader } = await jose.jwtVerify(m[1], key, {
    audience: origin, algorithms: ['ES256'],
  });
  const now = Math.floor(Date.now() / 1000);
  return { claims: payload, header: protectedHeader, k: m[2], lifetime: payload.exp - now };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const entry = script[req.url];
    const rec = {
      path: req.url, method: req.method, ttl: req.headers.ttl, urgency: req.headers.urgency,
      encoding: req.headers['content-encoding'],
    };
    let status = entry ? entry.status : 404;
    let body = entry ? (entry.body || '') : 'no such subscription';
    try {
      if (!entry) throw new Error('unknown endpoint');
      const origin = `http://${req.headers.host}`;
      rec.vapid = await verifyVapid(req.headers.authorization, origin);
      const ua = crypto.createECDH('prime256v1');
      ua.setPrivateKey(b64(entry.private_key));
      rec.payload = ece.decrypt(Buffer.concat(chunks), {
        version: 'aes128gcm', privateKey: ua, authSecret: b64(entry.auth),
      }).toString('utf8');
    } catch (e) {
      rec.error = String(e && e.message || e);
      if (entry) { status = 400; body = rec.error; }
    }
    fs.appendFileSync(recordPath, JSON.stringify(rec) + '\n');
    if (entry && entry.hang && !rec.error) return;  // never answers
    if (entry && typeof entry.reason === 'string') {
      res.writeHead(status, entry.reason, { 'Content-Type': 'text/plain' });
    } else {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
    }
    res.end(body);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
