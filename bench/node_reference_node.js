// A small node of its own, written with Node.js and the `ws` module, as a reference beside hopline at the bench
// gateway (bench/node_gateway_bench.js): it connects with a signed device proof, answers pings in its WebSocket
// layer and answers each "fs.listDir" invocation the way hopline does (a look at the consent file, the folder's
// entries that lead to folders, sorted with hidden ones last, and the same payload), and nothing else. Its figure is
// a reference beside hopline's: what a small node of another stack scores at the same gateway on the same machine.
//
//   node node_reference_node.js ws://127.0.0.1:PORT CONSENT_FILE
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const WebSocket = require('./load_ws');

const [url, consentFile] = process.argv.slice(2);
if (!url || !consentFile) {
  process.stderr.write('usage: node node_reference_node.js URL CONSENT_FILE\n');
  process.exit(2);
}

const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const rawKey = publicKey.export({ format: 'jwk' }).x;
const deviceId = crypto.createHash('sha256').update(Buffer.from(rawKey, 'base64url')).digest('hex');
const home = process.env.HOME || '.';

function leadsToFolder(folder, entry) {
  if (entry.isDirectory()) return true;
  if (!entry.isSymbolicLink()) return false;
  try {
    return fs.statSync(path.join(folder, entry.name)).isDirectory();
  } catch (ignored) {
    return false;
  }
}

function listDir(params) {
  const folder = typeof params.path === 'string' && params.path.trim() !== '' ? params.path : home;
  fs.statSync(consentFile);
  const entries = fs.readdirSync(folder, { withFileTypes: true })
    .filter((entry) => leadsToFolder(folder, entry))
    .map((entry) => ({ name: entry.name, path: path.join(folder, entry.name), hidden: entry.name.startsWith('.') }))
    .sort((a, b) => (a.hidden !== b.hidden ? (a.hidden ? 1 : -1) : (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)))
    .map(({ name, path: full, hidden }) => (hidden ? { hidden, name, path: full } : { name, path: full }));
  const parent = path.dirname(folder);
  return parent === folder ? { entries, home, path: folder } : { entries, home, parent, path: folder };
}

const socket = new WebSocket(url);
socket.on('open', () => socket._socket.setNoDelay(true));
socket.on('error', (error) => {
  process.stderr.write(`reference node: ${error.message}\n`);
  process.exit(1);
});
let nextRequest = 0;
const send = (method, params) => socket.send(JSON.stringify({ type: 'req', id: `ref-${nextRequest++}`, method, params }));

socket.on('message', (data) => {
  const frame = JSON.parse(data.toString('utf8'));
  if (frame.type !== 'event') return;
  if (frame.event === 'connect.challenge') {
    const signedAt = Date.now();
    const nonce = frame.payload.nonce;
    const signed = ['v3', deviceId, 'node-host', 'node', 'node', '', String(signedAt), '', nonce, 'linux', ''].join('|');
    const signature = crypto.sign(null, Buffer.from(signed, 'utf8'), privateKey).toString('base64url');
    send('connect', {
      minProtocol: 4, maxProtocol: 4, role: 'node', client: { platform: 'linux' },
      device: { id: deviceId, publicKey: rawKey, signature, signedAt, nonce },
    });
    return;
  }
  if (frame.event !== 'node.invoke.request') return;
  const { id, nodeId, command, paramsJSON } = frame.payload;
  let answer;
  try {
    if (command !== 'fs.listDir') throw new Error(`${command} is not answered here`);
    answer = { id, nodeId, ok: true, payload: listDir(JSON.parse(paramsJSON ?? '{}')) };
  } catch (error) {
    answer = { id, nodeId, ok: false, error: { code: 'INVALID_REQUEST', message: error.message } };
  }
  send('node.invoke.result', answer);
});
