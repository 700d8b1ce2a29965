// What the browser tests (and the browser benchmark) share: where the program is, how to start
// an explorer in a scratch directory, Chromium's launch flags, small chain and account fixtures.
// It follows the Python support package (tests/support): the same genesis file, the same retry
// when a port found free is taken before the program binds it.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const root = process.env.BRV_ROOT || process.cwd();
export const bin = path.resolve(process.env.BRV_BIN || path.join(root, 'build/brimvale'));
// Screenshots for a reviewer's eyes, kept only when BRV_SCREENSHOTS names a folder: they assert
// nothing, and a full-page one costs about a second of the machine.
export const shotDir = process.env.BRV_SCREENSHOTS || '';

export async function keepShot(target, name, options = {}) {
  if (!shotDir) return;
  fs.mkdirSync(shotDir, { recursive: true });
  await target.screenshot({ ...options, path: path.join(shotDir, name) });
}

// Headless Chromium on this machine: no sandbox as root, and nothing fetched in the background.
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export class PortConflict extends Error {}

// Calls `fn` until it gives a true value, which is returned; fails after `ms` naming `what`.
export async function waitUntil(fn, what, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function waitListening(port, proc, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) {
      const log = proc.logPath ? fs.readFileSync(proc.logPath, 'utf8') : '';
      if (log.includes('Erreur explorer: ')) throw new PortConflict(log);
      throw new Error('explorer ended early: ' + log);
    }
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('explorer did not listen');
}

// A scratch working directory that serves the project's static files.
export function scratchDir(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.symlinkSync(path.join(root, 'static'), path.join(work, 'static'));
  return work;
}

// The explorer on the embedded store and the local mail outbox, its output kept in a log file
// of `work`.
export function startExplorer(work, port, extraEnv = {}) {
  const env = { ...process.env, TZ: 'UTC', EXPLORER_HOST: '127.0.0.1' };
  for (const k of Object.keys(env)) if (/^(MONGODB|SMTP_)/.test(k)) delete env[k];
  // No test reaches the real market services: feeds stay off unless a test brings its fakes.
  env.MARKET_FEEDS = 'off';
  Object.assign(env, extraEnv);
  const logPath = path.join(work, `explorer-${port}-${Date.now()}.log`);
  const log = fs.openSync(logPath, 'w');
  const proc = spawn(bin, ['explorer', String(port)], { cwd: work, env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  proc.logPath = logPath;
  return proc;
}

// The explorer over `work` on a free port, listening when returned; `env` is an object or a
// function of the base URL. A port taken in between is replaced by another one.
export async function launchExplorer(work, env = {}) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const proc = startExplorer(work, port, typeof env === 'function' ? env(base) : env);
    try {
      await waitListening(port, proc);
      return { proc, port, base };
    } catch (err) {
      await stopExplorer(proc);
      if (!(err instanceof PortConflict) || attempt === 5) throw err;
    }
  }
}

// An explorer that is also a peer: it listens for peers on a port of its own (`peerPort`, where
// `mine` may announce with NODE_PEERS), listening for both when returned. A peer port taken in
// between gets the whole start again on new ports.
export async function launchPeerExplorer(work, env = {}) {
  for (let attempt = 1; ; attempt++) {
    const peerPort = await freePort();
    const started = await launchExplorer(work, { ...env, EXPLORER_NODE_PORT: String(peerPort) });
    const said = await waitUntil(() => {
      const log = fs.readFileSync(started.proc.logPath, 'utf8');
      if (log.includes(`[Nœud:${peerPort}] En écoute...`)) return 'listening';
      return log.includes('[Explorer] Pairs non écoutés') && 'taken';
    }, 'the explorer to listen for peers', 120000);
    if (said === 'listening') return { ...started, peerPort };
    await stopExplorer(started.proc);
    if (attempt === 5) throw new Error('no peer port could be listened on');
  }
}

export async function stopExplorer(proc) {
  if (proc.exitCode !== null) return;
  const ended = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  await ended;
}

export function genesis() {
  return JSON.parse(fs.readFileSync(path.join(root, 'tests/support/fixtures/genesis.json'), 'utf8'));
}

export function blockHash(index, timestamp, txs, prev, nonce, miner) {
  const text = `${index}${timestamp}${txs.join(';')}${prev}${nonce}${miner}`;
  return crypto.scryptSync(text, prev, 32, { N: 32768, r: 8, p: 1, maxmem: 64 * 1024 * 1024 })
    .toString('hex');
}

// Genesis and two blocks mined by `address`; the tip records `difficulty`, which the mining page
// then hands out.
export function fixtureChain(address, difficulty) {
  const blocks = [genesis()];
  const txs = [[], [`${address}->BRV${'0'.repeat(32)}:5BRV:fee1:treasury0`]];
  for (const [i, t] of txs.entries()) {
    const prev = blocks[blocks.length - 1];
    const b = {
      Index: i + 1, Timestamp: prev.Timestamp + 120, Transactions: t, PreviousHash: prev.Hash, Hash: '',
      Nonce: 0, Difficulty: difficulty, Reward: 11, MinerAddress: address,
    };
    b.Hash = blockHash(b.Index, b.Timestamp, t, b.PreviousHash, 0, address);
    blocks.push(b);
  }
  return { blocks, difficulty, total_supply: 33 };
}

// A verified account in the embedded store of `work` (which the explorer has created), with a
// password in the historical stored form (SHA-256 of the password and the default pepper), which
// login accepts.
export function insertAccount(work, { email, password, pseudo, address, id = '6578706c6f72657230303031' }) {
  const hash = crypto.createHash('sha256').update(password + 'qz_pepper_value_77').digest('hex');
  const script = `
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1])
now = int(time.time() * 1000)
con.execute("INSERT INTO users (id, email, password_hash, pseudo, address, pub_key, shape, body_color, "
            "bg_color, expression, eyes, mouth, accessory, verified, verify_token, is_scammer, created_at, "
            "updated_at) VALUES (?,?,?,?,?,?,'','','','','','','',1,'',0,?,?)",
            (sys.argv[6], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], "", now, now))
con.commit()
`;
  execFileSync('/usr/bin/python3', ['-c', script, path.join(work, 'brimvale.db'), email, hash, pseudo, address, id]);
}

// A wallet key pair as the registration wizard makes it: the public key as 130 hex digits of the
// uncompressed point, the address derived from that text.
export function newWalletKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const pubHex = '04' + Buffer.from(jwk.x, 'base64url').toString('hex') + Buffer.from(jwk.y, 'base64url').toString('hex');
  const address = 'BRV' + crypto.createHash('sha256').update(pubHex).digest('hex').slice(0, 32);
  const sign = (text) => crypto.sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('hex');
  return { pubHex, address, sign };
}

// POSTs a registration of `fields` signed with a new key (a challenge of the explorer at `base`
// and its signature), from the client `forwardedFor`; the answer and the key.
export async function registerSigned(base, fields, forwardedFor) {
  const key = newWalletKey();
  const headers = { 'X-Forwarded-For': forwardedFor };
  const { challenge } = await (await fetch(`${base}/api/auth/challenge`, { headers })).json();
  const res = await fetch(`${base}/api/auth/register`, {
    method: 'POST',
    headers: { ...headers, 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...fields, address: key.address, pub_key: key.pubHex, challenge, signature: key.sign(challenge) }),
  });
  return { res, key };
}
