// Hash rate of the mining page in Chromium, for each page query of RATE_CASES (comma-separated,
// default "?threads=1," = one hashing sub-worker, then one per core), over RATE_SECS seconds
// (default 40) after a 15-second warm-up. The chain's tip asks for difficulty 12, so no block
// ends the run. Usage: BRV_BIN=build/brimvale node bench/browser_hashrate.mjs
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const root = process.env.BRV_ROOT || process.cwd();
const bin = path.resolve(process.env.BRV_BIN || path.join(root, 'build/brimvale'));

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const ADDRESS = 'BRV' + '7e'.repeat(16);
const EMAIL = 'mineur@example.test';
const PASSWORD = 'motdepasse-solide-42';
const PSEUDO = 'mineur';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitListening(port, proc, ms = 30000) {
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

function blockHash(index, timestamp, txs, prev, nonce, miner) {
  const text = `${index}${timestamp}${txs.join(';')}${prev}${nonce}${miner}`;
  return crypto.scryptSync(text, prev, 32, { N: 32768, r: 8, p: 1, maxmem: 64 * 1024 * 1024 }).toString('hex');
}

// Genesis and two blocks; the tip records difficulty 12.
function fixtureChain() {
  const blocks = [{
    Index: 0, Timestamp: 1742000000, Transactions: ['Brimvale Genesis Block - BRV - 2026'],
    PreviousHash: '0'.repeat(64), Hash: '0'.repeat(48) + 'brimvalegenesis00', Nonce: 0, Difficulty: 3,
    Reward: 11, MinerAddress: 'genesis',
  }];
  const txs = [[], [`${ADDRESS}->BRV${'0'.repeat(32)}:5BRV:fee1:treasury0`]];
  for (const [i, t] of txs.entries()) {
    const prev = blocks[blocks.length - 1];
    const b = {
      Index: i + 1, Timestamp: prev.Timestamp + 120, Transactions: t, PreviousHash: prev.Hash, Hash: '',
      Nonce: 0, Difficulty: 12, Reward: 11, MinerAddress: ADDRESS,
    };
    b.Hash = blockHash(b.Index, b.Timestamp, t, b.PreviousHash, 0, ADDRESS);
    blocks.push(b);
  }
  return { blocks, difficulty: 1, total_supply: 33 };
}

// A verified account in the embedded store, with a password in the historical stored form
// (SHA-256 of the password and the default pepper), which login accepts.
function insertAccount(work) {
  const hash = crypto.createHash('sha256').update(PASSWORD + 'qz_pepper_value_77').digest('hex');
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
  execFileSync('/usr/bin/python3', ['-c', script, path.join(work, 'brimvale.db'), EMAIL, hash, PSEUDO, ADDRESS]);
}

function startExplorer(work, port) {
  const env = { ...process.env, TZ: 'UTC' };
  delete env.MONGODB_URI;
  const log = fs.openSync(path.join(work, `explorer-${Date.now()}.log`), 'w');
  return spawn(bin, ['explorer', String(port)], { cwd: work, env, stdio: ['ignore', log, log] });
}

async function stopExplorer(proc) {
  if (proc.exitCode !== null) return;
  const ended = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  await ended;
}


const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brv-rate-'));
fs.symlinkSync(path.join(root, 'static'), path.join(work, 'static'));
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain(), null, 2));
const port = await freePort();
const explorer = startExplorer(work, port);
let context;
try {
  await waitListening(port, explorer);
  insertAccount(work);
  const base = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] || await context.newPage();
  const login = await page.request.post(`${base}/api/auth/login`, { data: { email: EMAIL, password: PASSWORD } });
  assert.equal(login.status(), 200);
  for (const q of (process.env.RATE_CASES || '?threads=1,').split(',')) {
    await page.goto(`${base}/mine${q}`, { waitUntil: 'load' });
    await page.click('#btn-mine');
    await page.waitForFunction(() => document.getElementById('btn-mine').textContent === 'Arrêter', null, {timeout: 60000});
    await new Promise((r) => setTimeout(r, 15000));  // warm-up
    const h0 = await page.evaluate(() => Number(document.getElementById('m-hashes').textContent));
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, Number(process.env.RATE_SECS || 40) * 1000));
    const h1 = await page.evaluate(() => Number(document.getElementById('m-hashes').textContent));
    const shown = await page.textContent('#m-hashrate');
    const cores = await page.evaluate(() => navigator.hardwareConcurrency);
    console.log(`${q || 'default'} cores=${cores}: ${((h1 - h0) * 1000 / (Date.now() - t0)).toFixed(2)} H/s measured, page shows ${shown}`);
    await page.click('#btn-mine');
  }
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
