// A browser-side e2ee client on WebCrypto, written independently of the node's C++ code, for the
// interop tests: it pairs, proves requests and encrypts and decrypts envelopes exactly as the
// browser application does. It reads one JSON request per line on standard input and answers each
// with one JSON line on standard output.
//
//   {"op":"open","pairing_secret","node_id","client_id"}     -> the pairing request body
//   {"op":"accept","node_eph_pk","server_nonce","server_proof"} -> {"ok"}, false with "refused"
//   {"op":"request","method","path","ts"[,"body"]}            -> {"proof"[,"envelope"]}
//   {"op":"decrypt","envelope"}                               -> {"plaintext"} or {"refused"}
//   {"op":"seal_chunks","data_b64"}                           -> {"body"}: the chunked form
//   {"op":"open_chunks","body"}                               -> {"data_b64"} or {"refused"}
//   {"op":"key"}                                              -> {"key_hex"}
//   {"op":"vectors","path"}                                   -> {"ok","mismatches"}
//   {"op":"make_vectors","inputs"}                            -> the vectors with their outputs
//
// vectors.json is make_vectors' answer for fixed inputs (keys, nonces, secret); the node's tests
// check each of its values, and the "vectors" request checks them here.
import { createECDH, webcrypto } from "node:crypto";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const { subtle } = webcrypto;
const enc = new TextEncoder();
const dec = new TextDecoder();

const OPEN_LABEL = "velnor-e2ee-open";
const ACCEPT_LABEL = "velnor-e2ee-accept";
const REQUEST_LABEL = "velnor-e2ee-reqproof";
const TRANSPORT_LABEL = "velnor-sk";

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const unb64 = (text) => new Uint8Array(Buffer.from(text, "base64"));
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const unhex = (text) => new Uint8Array(Buffer.from(text, "hex"));
const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

function concat(...arrays) {
  const out = new Uint8Array(arrays.reduce((n, a) => n + a.length, 0));
  let at = 0;
  for (const a of arrays) {
    out.set(a, at);
    at += a.length;
  }
  return out;
}

// Elements joined by 0x1F; no separator before the first element of an empty text.
function join(parts) {
  let out = new Uint8Array(0);
  for (const p of parts) {
    const bytes = enc.encode(p);
    out = out.length === 0 ? concat(out, bytes) : concat(out, Uint8Array.of(0x1f), bytes);
  }
  return out;
}

async function sha256(bytes) {
  return new Uint8Array(await subtle.digest("SHA-256", bytes));
}

async function hmac(keyBytes, data) {
  const key = await subtle.importKey("raw", keyBytes, { name: "HMAC", hash: "SHA-256" }, false, [
    "sign",
  ]);
  return new Uint8Array(await subtle.sign("HMAC", key, data));
}

async function proof(keyBytes, label, parts) {
  return b64(await hmac(keyBytes, await sha256(join([label, ...parts]))));
}

const openProof = (secret, nodeId, clientPk, clientNonce) =>
  proof(enc.encode(secret), OPEN_LABEL, [nodeId, clientPk, clientNonce]);
const acceptProof = (secret, nodeId, clientPk, nodePk, clientNonce, serverNonce) =>
  proof(enc.encode(secret), ACCEPT_LABEL, [nodeId, clientPk, nodePk, clientNonce, serverNonce]);
const requestProof = (key, method, path, ts, clientId) =>
  proof(key, REQUEST_LABEL, [method, path, ts, clientId]);

async function hkdf(secret, salt, info) {
  const key = await subtle.importKey("raw", secret, "HKDF", false, ["deriveBits"]);
  return new Uint8Array(
    await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt, info }, key, 256),
  );
}

async function deriveKey(secret, nodeId, clientPk, nodePk, ownPrivate, clientNonce, serverNonce) {
  const peer = await subtle.importKey(
    "raw",
    unb64(ownPrivate.peerText),
    { name: "ECDH", namedCurve: "P-256" },
    false,
    [],
  );
  const shared = new Uint8Array(
    await subtle.deriveBits({ name: "ECDH", public: peer }, ownPrivate.key, 256),
  );
  const info = await sha256(join([nodeId, clientPk, nodePk, clientNonce, serverNonce]));
  const salt = await sha256(enc.encode(secret));
  const first = await hkdf(shared, salt, info);
  return hkdf(first, new Uint8Array(0), enc.encode(TRANSPORT_LABEL));
}

async function aesKey(raw) {
  return subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
}

async function seal(key, plaintext, nonce = webcrypto.getRandomValues(new Uint8Array(12))) {
  const sealed = await subtle.encrypt({ name: "AES-GCM", iv: nonce }, await aesKey(key), plaintext);
  return { nonce: b64(nonce), ciphertext: b64(new Uint8Array(sealed)) };
}

async function openBytes(key, envelope) {
  const nonce = unb64(envelope.nonce);
  if (nonce.length !== 12) throw new Error(`nonce of ${nonce.length} bytes`);
  const plain = await subtle.decrypt(
    { name: "AES-GCM", iv: nonce },
    await aesKey(key),
    unb64(envelope.ciphertext),
  );
  return new Uint8Array(plain);
}

async function open(key, envelope) {
  return dec.decode(await openBytes(key, envelope));
}

// The chunked form of large bodies: one envelope per line, each sealing a header (stream id of
// 16 bytes, index as 8 bytes big-endian, last-chunk flag) and at most 64 KiB of the body.
const CHUNK_DATA = 65536;
const CHUNK_HEADER = 25;

async function sealChunks(key, data) {
  const streamId = webcrypto.getRandomValues(new Uint8Array(16));
  let out = "";
  let at = 0;
  let index = 0;
  do {
    const piece = data.subarray(at, at + CHUNK_DATA);
    at += piece.length;
    const head = new Uint8Array(CHUNK_HEADER);
    head.set(streamId, 0);
    new DataView(head.buffer).setBigUint64(16, BigInt(index), false);
    head[24] = at >= data.length ? 1 : 0;
    out += JSON.stringify(await seal(key, concat(head, piece))) + "\n";
    index++;
  } while (at < data.length);
  return out;
}

async function openChunks(key, text) {
  const lines = text.split("\n");
  if (lines.pop() !== "") throw new Error("cut off inside a chunk");
  let streamId = null;
  let last = false;
  const parts = [];
  for (let i = 0; i < lines.length; i++) {
    if (last) throw new Error("data after the last chunk");
    const plain = await openBytes(key, JSON.parse(lines[i]));
    if (plain.length < CHUNK_HEADER) throw new Error(`chunk ${i} shorter than its header`);
    const id = hex(plain.subarray(0, 16));
    if (streamId === null) streamId = id;
    if (id !== streamId) throw new Error(`chunk ${i} from another stream`);
    const index = new DataView(plain.buffer, plain.byteOffset).getBigUint64(16, false);
    if (index !== BigInt(i)) throw new Error(`chunk ${i} out of order (index ${index})`);
    if (plain[24] > 1) throw new Error(`chunk ${i} has a bad flag`);
    last = plain[24] === 1;
    parts.push(plain.subarray(CHUNK_HEADER));
  }
  if (!last) throw new Error("cut off before the last chunk");
  return concat(...parts);
}

// A private key from a fixed scalar, with its public key text.
async function importScalar(dHex) {
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(Buffer.from(dHex, "hex"));
  const point = new Uint8Array(ecdh.getPublicKey(null, "uncompressed"));
  const jwk = {
    kty: "EC",
    crv: "P-256",
    d: b64url(unhex(dHex)),
    x: b64url(point.slice(1, 33)),
    y: b64url(point.slice(33, 65)),
  };
  const key = await subtle.importKey("jwk", jwk, { name: "ECDH", namedCurve: "P-256" }, false, [
    "deriveBits",
  ]);
  return { key, publicText: b64(point) };
}

async function generate() {
  const pair = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, [
    "deriveBits",
  ]);
  const raw = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
  return { key: pair.privateKey, publicText: b64(raw) };
}

// Every output of the scheme for fixed inputs.
async function computeVectors(v) {
  const client = await importScalar(v.client_private_key_hex);
  const node = await importScalar(v.node_private_key_hex);
  const out = { ...v, client_eph_pk: client.publicText, node_eph_pk: node.publicText };
  out.open_proof = await openProof(v.pairing_secret, v.node_id, client.publicText, v.client_nonce);
  out.accept_proof = await acceptProof(
    v.pairing_secret,
    v.node_id,
    client.publicText,
    node.publicText,
    v.client_nonce,
    v.server_nonce,
  );
  const fromClient = await deriveKey(
    v.pairing_secret,
    v.node_id,
    client.publicText,
    node.publicText,
    { key: client.key, peerText: node.publicText },
    v.client_nonce,
    v.server_nonce,
  );
  const fromNode = await deriveKey(
    v.pairing_secret,
    v.node_id,
    client.publicText,
    node.publicText,
    { key: node.key, peerText: client.publicText },
    v.client_nonce,
    v.server_nonce,
  );
  if (hex(fromClient) !== hex(fromNode)) throw new Error("the two sides derived different keys");
  out.session_key_hex = hex(fromClient);
  out.requests = [];
  for (const r of v.requests) {
    out.requests.push({
      ...r,
      proof: await requestProof(fromClient, r.method, r.path, r.timestamp, v.client_id),
    });
  }
  const sealed = await seal(fromClient, enc.encode(v.envelope.plaintext), unhex(v.envelope.nonce_hex));
  out.envelope = { ...v.envelope, ...sealed };
  return out;
}

let state = {};

async function handle(req) {
  switch (req.op) {
    case "open": {
      const pair = await generate();
      state = {
        secret: req.pairing_secret,
        nodeId: req.node_id,
        clientId: req.client_id,
        pair,
        clientNonce: b64url(webcrypto.getRandomValues(new Uint8Array(16))),
      };
      return {
        client_id: req.client_id,
        node_id: req.node_id,
        client_eph_pk: pair.publicText,
        client_nonce: state.clientNonce,
        proof: await openProof(req.pairing_secret, req.node_id, pair.publicText, state.clientNonce),
      };
    }
    case "accept": {
      const want = await acceptProof(
        state.secret,
        state.nodeId,
        state.pair.publicText,
        req.node_eph_pk,
        state.clientNonce,
        req.server_nonce,
      );
      if (want !== req.server_proof) return { ok: false, refused: "accept proof mismatch" };
      state.key = await deriveKey(
        state.secret,
        state.nodeId,
        state.pair.publicText,
        req.node_eph_pk,
        { key: state.pair.key, peerText: req.node_eph_pk },
        state.clientNonce,
        req.server_nonce,
      );
      return { ok: true };
    }
    case "request": {
      const out = {
        proof: await requestProof(state.key, req.method, req.path, req.ts, state.clientId),
      };
      if (req.body !== undefined) out.envelope = await seal(state.key, enc.encode(req.body));
      return out;
    }
    case "decrypt":
      try {
        return { plaintext: await open(state.key, req.envelope) };
      } catch (e) {
        return { refused: String(e.message || e) };
      }
    case "seal_chunks":
      return { body: await sealChunks(state.key, unb64(req.data_b64)) };
    case "open_chunks":
      try {
        return { data_b64: b64(await openChunks(state.key, req.body)) };
      } catch (e) {
        return { refused: String(e.message || e) };
      }
    case "key":
      return { key_hex: hex(state.key) };
    case "make_vectors":
      return computeVectors(req.inputs);
    case "vectors": {
      const want = JSON.parse(readFileSync(req.path, "utf8"));
      const got = await computeVectors(want);
      const mismatches = [];
      for (const k of Object.keys(want)) {
        if (JSON.stringify(want[k]) !== JSON.stringify(got[k])) mismatches.push(k);
      }
      return { ok: mismatches.length === 0, mismatches };
    }
    default:
      return { error: `unknown op ${req.op}` };
  }
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let reply;
  try {
    reply = await handle(JSON.parse(line));
  } catch (e) {
    reply = { error: String(e.stack || e) };
  }
  process.stdout.write(JSON.stringify(reply) + "\n");
}
