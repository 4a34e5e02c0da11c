// A small gateway of its own, written with Node.js and the `ws` module, for measuring a node from outside our own
// WebSocket stack. It speaks the node side of the gateway protocol: the "connect.challenge" event, the "connect"
// request with its signed device proof (checked), the hello, "node.invoke.request" events and the node's
// "node.invoke.result" requests. Other requests of the node (publication, progress) are answered with an empty
// success.
//
// It listens on 127.0.0.1, prints "url ws://127.0.0.1:PORT" as its first line, waits for one node to connect, then
// for each round measures a WebSocket ping to pong (the bare round trip of the connection, answered by the node's
// WebSocket layer) and one invocation from its request to its result, and prints the medians.
//
//   node node_gateway_bench.js [--rounds N] [--warmup N] [--command fs.listDir] [--params '{"path":"/tmp"}']
'use strict';

const crypto = require('crypto');

const { WebSocketServer } = require('./load_ws');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const rounds = Number(option('rounds', '200'));
const command = option('command', 'fs.listDir');
const paramsJSON = option('params', '{}');
// Rounds before the measured ones. Both figures of a round run this gateway's own JavaScript, which V8 compiles to
// machine code only after many calls: with a short warm-up, the measured rounds would still pay for the
// interpreter, and the invocation pays more of it than the ping (it builds, sends and reads JSON).
const warmup = Number(option('warmup', '1000'));

function fail(text) {
  process.stderr.write(`node gateway bench: ${text}\n`);
  process.exit(1);
}

// The text the node signs at connect: eleven fields joined with "|".
function canonicalPayload(params) {
  const device = params.device;
  const client = params.client || {};
  const auth = params.auth || {};
  const token = auth.token ?? auth.deviceToken ?? auth.bootstrapToken ?? '';
  const fold = (text) => (text ?? '').trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  return ['v3', device.id, 'node-host', 'node', 'node', '', String(device.signedAt), token, device.nonce,
          fold(client.platform), fold(client.deviceFamily)].join('|');
}

// Checks the device proof as a gateway would: the id names the key, the nonce is ours, the signature holds.
function checkProof(params, nonce) {
  const device = params.device;
  if (!device || typeof device !== 'object') return 'no device proof';
  const raw = Buffer.from(device.publicKey ?? '', 'base64url');
  if (raw.length !== 32) return 'public key is not 32 bytes';
  if (crypto.createHash('sha256').update(raw).digest('hex') !== device.id) return 'device id does not name the key';
  if (device.nonce !== nonce) return 'proof answers another challenge';
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: device.publicKey }, format: 'jwk' });
  const signature = Buffer.from(device.signature ?? '', 'base64url');
  if (!crypto.verify(null, Buffer.from(canonicalPayload(params), 'utf8'), key, signature)) return 'bad signature';
  return null;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const micros = () => Number(process.hrtime.bigint()) / 1000;

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
server.on('listening', () => process.stdout.write(`url ws://127.0.0.1:${server.address().port}\n`));

server.on('connection', (socket, request) => {
  request.socket.setNoDelay(true);
  const nonce = crypto.randomBytes(16).toString('hex');
  let nodeId = null;
  let nextInvocation = 0;
  const waiting = new Map();  // invocation id -> resolve(result params)
  let pongWaiter = null;

  const send = (frame) => socket.send(JSON.stringify(frame));
  const answer = (id, payload) => send({ type: 'res', id, ok: true, payload });
  const refuse = (id, code, message) => send({ type: 'res', id, ok: false, error: { code, message } });

  send({ type: 'event', event: 'connect.challenge', payload: { nonce, ts: Date.now() } });

  // Each round trip ends where its answer arrives, before this gateway does anything else with it: answering the
  // node's result request first would add this gateway's own send to the figure.
  socket.on('pong', () => {
    const arrived = micros();
    const resolve = pongWaiter;
    pongWaiter = null;
    if (resolve) resolve(arrived);
  });

  socket.on('message', (data) => {
    const arrived = micros();
    let frame;
    try {
      frame = JSON.parse(data.toString('utf8'));
    } catch (error) {
      fail(`unreadable frame from the node: ${error.message}`);
    }
    if (frame.type !== 'req' || typeof frame.id !== 'string' || typeof frame.method !== 'string') {
      fail(`not a request: ${data}`);
    }
    const params = frame.params ?? {};
    if (frame.method === 'connect') {
      if (params.role !== 'node') return refuse(frame.id, 'INVALID_REQUEST', 'role must be node');
      if (!(params.minProtocol <= 4 && 4 <= params.maxProtocol)) {
        return refuse(frame.id, 'PROTOCOL_MISMATCH', 'protocol mismatch');
      }
      const problem = checkProof(params, nonce);
      if (problem) return refuse(frame.id, 'DEVICE_IDENTITY_REQUIRED', problem);
      nodeId = params.device.id;
      answer(frame.id, { protocol: 4, server: { version: 'node-gateway-bench' } });
      setImmediate(measure);
      return;
    }
    if (frame.method === 'node.invoke.result') {
      const resolve = waiting.get(params.id);
      if (resolve) {
        waiting.delete(params.id);
        resolve({ result: params, arrived });
      }
      answer(frame.id, {});
      return;
    }
    answer(frame.id, {});
  });

  const ping = () => new Promise((resolve) => {
    pongWaiter = resolve;
    socket.ping();
  });

  const invoke = () => new Promise((resolve) => {
    const id = `bench-${nextInvocation++}`;
    waiting.set(id, resolve);
    send({ type: 'event', event: 'node.invoke.request',
           payload: { id, nodeId, command, paramsJSON, timeoutMs: 30000 } });
  });

  async function measure() {
    const bare = [];
    const invoked = [];
    for (let n = 0; n < warmup + rounds; ++n) {
      let start = micros();
      const pongArrived = await ping();
      const pingTime = pongArrived - start;
      start = micros();
      const { result, arrived } = await invoke();
      const invokeTime = arrived - start;
      if (!result.ok) fail(`${command} failed: ${JSON.stringify(result.error)}`);
      if (n < warmup) continue;
      bare.push(pingTime);
      invoked.push(invokeTime);
    }
    const b = median(bare);
    const i = median(invoked);
    process.stdout.write(`${command} at a Node.js gateway (median of ${rounds}): ${i.toFixed(1)} us request->result; ` +
                         `bare ping->pong on the same connection: ${b.toFixed(1)} us; ratio ${(i / b).toFixed(2)}\n`);
    socket.close(1000, 'bench done');
    server.close();
  }
});
