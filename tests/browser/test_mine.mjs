// Browser mining in a real Chromium: a visitor is sent to the login, a logged-in user mines a
// real block on a difficulty-1 chain with the page's worker, the figures and the stored state
// follow, and the block survives a restart of the explorer. Also takes screenshots of the chain
// pages.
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
const shotDir = process.env.BRV_SCREENSHOTS || path.join(os.tmpdir(), 'brimvale-screenshots');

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

// Genesis and two blocks; the tip records difficulty 1, so the page mines at difficulty 1.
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
      Nonce: 0, Difficulty: 1, Reward: 11, MinerAddress: ADDRESS,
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

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brv-mine-'));
fs.symlinkSync(path.join(root, 'static'), path.join(work, 'static'));
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain(), null, 2));
let port = await freePort();
let explorer = startExplorer(work, port);
let context;
try {
  await waitListening(port, explorer);
  insertAccount(work);
  const base = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  fs.mkdirSync(shotDir, { recursive: true });

  // A visitor sees the login prompt; the start button leads to the login page.
  await page.goto(`${base}/mine`, { waitUntil: 'load' });
  assert.equal(await page.title(), 'Minage — Brimvale');
  await page.waitForFunction(() => document.getElementById('mine-reward-badge').textContent.includes('Difficulté'));
  assert.equal(await page.textContent('#mine-reward-badge'), 'Récompense : 11 BRV — Difficulté : 1');
  assert.match(await page.textContent('#tab-browser'), /Connectez-vous pour miner/);
  await Promise.all([page.waitForURL(`${base}/wallet`), page.click('#btn-mine')]);

  // Log in through the account API.
  const login = await page.request.post(`${base}/api/auth/login`, { data: { email: EMAIL, password: PASSWORD } });
  assert.equal(login.status(), 200, await login.text());

  await page.goto(`${base}/mine`, { waitUntil: 'load' });
  assert.equal(await page.textContent('#m-address'), ADDRESS);
  assert.deepEqual(await page.evaluate(() => [IS_MINER, MINER_ADDR]), [true, ADDRESS]);

  // The tabs switch panels.
  await page.click('#tabbtn-cli');
  assert.ok(await page.isVisible('#tab-cli') && !(await page.isVisible('#tab-browser')));
  const linux = await page.getAttribute('a[href="/releases/brimvale-linux-amd64"]', 'download');
  assert.equal(linux, '');
  await page.screenshot({ path: path.join(shotDir, 'mine-cli.png') });
  await page.click('#tabbtn-browser');

  await page.click('#btn-mine');
  await page.waitForFunction(() => /✓ Bloc #\d+ trouvé/.test(document.getElementById('m-log').textContent),
    null, { timeout: 180000 });
  const found = await page.evaluate(() => ({
    log: [...document.querySelectorAll('#m-log div')].map((d) => [d.textContent, d.className]),
    hashes: Number(document.getElementById('m-hashes').textContent),
    rate: document.getElementById('m-hashrate').textContent,
    blocks: document.getElementById('m-blocks').textContent,
    earned: document.getElementById('m-earned').textContent,
    button: [document.getElementById('btn-mine').textContent, document.getElementById('btn-mine').className],
    active: localStorage.getItem('mining_active'),
  }));
  const texts = found.log.map(([t]) => t);
  assert.deepEqual(texts.slice(0, 3), ['En attente du démarrage...', 'Chargement du mineur WASM...',
    'Démarrage — Bloc #3, difficulté 1']);
  assert.deepEqual(found.log.find(([t]) => t.startsWith('✓')), ['✓ Bloc #3 trouvé ! +11 BRV', 'log-success']);
  assert.ok(found.hashes >= 1, `hashes counted: ${found.hashes}`);
  assert.match(found.rate, /^\d+(\.\d)? H\/s$/);
  assert.equal(found.blocks, '1');
  assert.equal(found.earned, '11');
  assert.deepEqual(found.button, ['Arrêter', 'btn btn-primary mine-btn mining']);
  assert.equal(found.active, 'true');
  await page.screenshot({ path: path.join(shotDir, 'mine.png') });

  // Stop: the button comes back and the stored state says so.
  await page.click('#btn-mine');
  const stopped = await page.evaluate(() => ({
    last: [...document.querySelectorAll('#m-log div')].pop().textContent,
    button: document.getElementById('btn-mine').textContent,
    active: localStorage.getItem('mining_active'),
    stats: JSON.parse(localStorage.getItem('mining_stats')),
  }));
  assert.equal(stopped.last, 'Minage arrêté.');
  assert.equal(stopped.button, 'Démarrer le minage');
  assert.equal(stopped.active, 'false');
  assert.equal(stopped.stats.address, ADDRESS);
  assert.ok(stopped.stats.blocks >= 1 && stopped.stats.earned === 11 * stopped.stats.blocks);
  assert.match(stopped.stats.hashrate, / H\/s$/);

  const mined = await (await page.request.get(`${base}/api/block/3`)).json();
  assert.deepEqual(mined.Transactions, ['wasm-browser-mine']);
  assert.equal(mined.MinerAddress, ADDRESS);
  assert.ok(mined.Hash.startsWith('0'));

  // The chain pages, for the eye.
  for (const [name, url] of [['home', '/'], ['block', '/block/3'], ['address', `/address/${ADDRESS}`]]) {
    await page.goto(`${base}${url}`, { waitUntil: 'load' });
    await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
  }
  assert.match(await page.textContent('main'), /@mineur/);
  assert.deepEqual(errors, [], 'no script error');

  // The mined block validates when the explorer loads the chain file again.
  const height = (await (await page.request.get(`${base}/api/stats`)).json()).blocks;
  await stopExplorer(explorer);
  port = await freePort();
  explorer = startExplorer(work, port);
  await waitListening(port, explorer);
  const stats = await (await fetch(`http://127.0.0.1:${port}/api/stats`)).json();
  assert.equal(stats.valid, true);
  assert.equal(stats.blocks, height);
  assert.ok(stats.blocks >= 4);
  console.log(`ok — ${found.hashes} hashes, ${found.rate}; screenshots in ${shotDir}`);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
