// What the browser tests (and the browser benchmark) share: where the program is, how to start
// an explorer in a scratch directory, Chromium's launch flags, small chain and account fixtures.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const root = process.env.BRV_ROOT || process.cwd();
export const bin = path.resolve(process.env.BRV_BIN || path.join(root, 'build/brimvale'));
export const shotDir = process.env.BRV_SCREENSHOTS || path.join(os.tmpdir(), 'brimvale-screenshots');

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

export async function waitListening(port, proc, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error('explorer ended early');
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
  const log = fs.openSync(path.join(work, `explorer-${Date.now()}.log`), 'w');
  return spawn(bin, ['explorer', String(port)], { cwd: work, env, stdio: ['ignore', log, log] });
}

export async function stopExplorer(proc) {
  if (proc.exitCode !== null) return;
  const ended = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  await ended;
}

export function blockHash(index, timestamp, txs, prev, nonce, miner) {
  const text = `${index}${timestamp}${txs.join(';')}${prev}${nonce}${miner}`;
  return crypto.scryptSync(text, prev, 32, { N: 32768, r: 8, p: 1, maxmem: 64 * 1024 * 1024 })
    .toString('hex');
}

// Genesis and two blocks mined by `address`; the tip records `difficulty`, which the mining page
// then hands out.
export function fixtureChain(address, difficulty) {
  const blocks = [{
    Index: 0, Timestamp: 1742000000, Transactions: ['Brimvale Genesis Block - BRV - 2026'],
    PreviousHash: '0'.repeat(64), Hash: '0'.repeat(48) + 'brimvalegenesis00', Nonce: 0, Difficulty: 3,
    Reward: 11, MinerAddress: 'genesis',
  }];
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
export function insertAccount(work, { email, password, pseudo, address }) {
  const hash = crypto.createHash('sha256').update(password + 'qz_pepper_value_77').digest('hex');
  const script = `
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1])
now = int(time.time() * 1000)
con.execute("INSERT INTO users (id, email, password_hash, pseudo, address, pub_key, shape, body_color, "
            "bg_color, expression, eyes, mouth, accessory, verified, verify_token, is_scammer, created_at, "
            "updated_at) VALUES (?,?,?,?,?,?,'','','','','','','',1,'',0,?,?)",
            ("6578706c6f72657230303031", sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], "", now, now))
con.commit()
`;
  execFileSync('/usr/bin/python3', ['-c', script, path.join(work, 'brimvale.db'), email, hash, pseudo, address]);
}
